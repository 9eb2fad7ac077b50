// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// pellarin-bench-registry: the registry of issued ids alone, in this process.
//
//   pellarin-bench-registry heap --app APP --id-length L --pairs N1,N2,...
//   pellarin-bench-registry ops --app APP --id-length L --stored N --calls K
//
// `heap` stores distinct pairs (app id APP, ids of L characters) and prints, for every count
// N, the heap in use with N pairs stored (mallinfo2's uordblks + hblkhd where the C library
// has it, else the process's anonymous resident memory) and the bytes per pair between the counts.
// `ops` stores N pairs, then makes K calls' worth of registry work on 64 other pairs: a call
// that updates a shown pair (find, then insert) and a call that stores and removes a new one
// (insert, take). Run under callgrind with two values of K, the difference gives the
// instructions per call at N stored pairs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notification/registry.hpp"
#if __has_include("notification/pair_key.hpp")
#include "notification/pair_key.hpp"
#endif
#ifdef PELLARIN_HAVE_MALLINFO2
#include <malloc.h>
#endif

namespace {

using pellarin::notification::IssuedId;
using pellarin::notification::IssuedRegistry;

#if __has_include("notification/pair_key.hpp")
using Key = pellarin::notification::HashedKey;
#else
using Key = pellarin::notification::PortalKeyView;
#endif

[[noreturn]] void usage() {
    std::fputs(
        "usage: pellarin-bench-registry heap --app APP --id-length L --pairs N1,N2,...\n"
        "       pellarin-bench-registry ops --app APP --id-length L --stored N --calls K\n",
        stderr);
    std::exit(2);
}

// Id number `n` written in `length` characters: "n-" and digits, zero-padded.
std::string id_of(std::uint64_t n, std::size_t length, char tag = 'n') {
    std::string digits = std::to_string(n);
    std::string id(1, tag);
    id += '-';
    if (id.size() + digits.size() < length) id.append(length - id.size() - digits.size(), '0');
    return id + digits;
}

std::size_t heap_in_use() {
#ifdef PELLARIN_HAVE_MALLINFO2
    // Blocks in the arenas and blocks of their own mapping (a large table's slots).
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8)) * 1024;
    return 0;
#endif
}

bool store(IssuedRegistry& registry, std::string_view app, const std::string& id,
           const IssuedId& issued) {
    const Key key{app, id};
    return registry.insert(key, issued);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string command = argv[1];
    std::string app = "org.example.BenchApp";
    std::size_t id_length = 9;
    std::vector<std::uint64_t> counts;
    std::uint64_t stored = 0, calls = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--app") {
            app = value;
        } else if (option == "--id-length") {
            id_length = std::stoul(value);
        } else if (option == "--pairs") {
            for (std::size_t start = 0; start < value.size();) {
                std::size_t comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                counts.push_back(std::stoull(value.substr(start, comma - start)));
                start = comma + 1;
            }
        } else if (option == "--stored") {
            stored = std::stoull(value);
        } else if (option == "--calls") {
            calls = std::stoull(value);
        } else {
            usage();
        }
    }
    const IssuedId issued{7, std::make_shared<const std::string>(":1.7")};
    auto registry = std::make_unique<IssuedRegistry>();

    if (command == "heap") {
        if (counts.empty()) usage();
        const std::size_t base = heap_in_use();
        std::uint64_t done = 0;
        std::printf("{\"app_length\": %zu, \"id_length\": %zu, \"points\": [", app.size(),
                    id_length);
        for (std::size_t c = 0; c < counts.size(); ++c) {
            for (; done < counts[c]; ++done)
                if (!store(*registry, app, id_of(done, id_length), issued)) return 1;
            std::printf("%s{\"pairs\": %llu, \"heap\": %zu}", c ? ", " : "",
                        static_cast<unsigned long long>(done), heap_in_use() - base);
        }
        std::printf("]}\n");
        return 0;
    }
    if (command == "ops") {
        for (std::uint64_t n = 0; n < stored; ++n)
            if (!store(*registry, app, id_of(n, id_length), issued)) return 1;
        std::vector<std::string> hot, fresh;
        for (std::uint64_t n = 0; n < 64; ++n) {
            hot.push_back(id_of(n, id_length, 'h'));
            fresh.push_back(id_of(n, id_length, 'f'));
            store(*registry, app, hot.back(), issued);
        }
        for (std::uint64_t call = 0; call < calls; ++call) {
            // An update of a shown pair: one key, hashed once, as a call does it.
            const Key shown{app, hot[call % 64]};
            if (!registry->find(shown) || !registry->insert(shown, issued)) return 1;
            const Key added{app, fresh[call % 64]};
            if (!registry->insert(added, issued) || !registry->take(added)) return 1;
        }
        std::printf("{\"stored\": %llu, \"calls\": %llu}\n",
                    static_cast<unsigned long long>(stored),
                    static_cast<unsigned long long>(calls));
        return 0;
    }
    usage();
}
