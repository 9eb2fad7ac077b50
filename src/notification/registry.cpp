// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "notification/registry.hpp"

#include <cstring>
#include <new>
#include <string_view>

namespace pellarin::notification {

namespace {

// The 32 bits a table keeps per record: the high ones, which depend on every byte of the key.
std::uint32_t table_hash(std::uint64_t hash) {
    // Each table compares and places records by these 32 bits, taken from the top half of the
    // spread 64-bit hash.
    return static_cast<std::uint32_t>(hash >> 32);
}

// A record and the bytes of its text in one block, the text right after the head.
template <class Head>
Head* make_record(std::string_view text) {
    // The nothrow form gives null instead of throwing, so every caller can report failure; the
    // text gets no terminator.
    void* block = ::operator new(sizeof(Head) + text.size(), std::nothrow);
    if (block == nullptr) return nullptr;
    auto* head = ::new (block) Head{};
    // An empty view may have a null data pointer, so the copy is skipped.
    if (!text.empty()) std::memcpy(head + 1, text.data(), text.size());
    return head;
}

template <class Head>
std::string_view text_of(const Head& head, std::size_t size) {
    return {reinterpret_cast<const char*>(&head + 1), size};
}

}  // namespace

// An app id, kept once for all its pairs.
struct IssuedRegistry::App {
    // The table hash this app is stored under, kept so that growing or erasing never rehashes.
    std::uint32_t hash;
    std::uint32_t size;
    // How many stored pairs point at this app; release_app frees it when this reaches zero.
    std::uint64_t pairs;
    std::string_view text() const { return text_of(*this, size); }
};

// One stored pair; its id's bytes follow.
struct IssuedRegistry::Pair {
    const App* app;
    std::uint32_t hash;
    std::uint32_t daemon_id;
    // A handle held in `issuers_`, resolved to the owner through `issuers_.owner`.
    std::uint32_t issuer;
    std::uint32_t id_size;
    std::string_view id() const { return text_of(*this, id_size); }
};

auto IssuedRegistry::same_pair(const HashedKey& key) {
    return [&key](const Pair& pair) {
        // The table has already matched the 32-bit hash, so this compares the texts; the id is
        // checked before the shared app text.
        return pair.id() == key.key.id && pair.app->text() == key.key.app_id;
    };
}

IssuedRegistry::~IssuedRegistry() {
    // Each record came from make_record's raw operator new, so it is freed the same way, with no
    // destructor run.
    pairs_.for_each([](Pair& pair) { ::operator delete(&pair); });
    apps_.for_each([](App& app) { ::operator delete(&app); });
}

IssuedRegistry::Pair* IssuedRegistry::find_pair(const HashedKey& key) const {
    return pairs_.find(table_hash(key.hash.pair), same_pair(key));
}

// Finds or creates the app's record and counts one more pair on it; null on any allocation or
// table failure, with nothing changed.
IssuedRegistry::App* IssuedRegistry::hold_app(const HashedKey& key) {
    const std::uint32_t hash = table_hash(key.hash.app);
    App* app = apps_.find(hash, [&](const App& a) { return a.text() == key.key.app_id; });
    if (app == nullptr) {
        app = make_record<App>(key.key.app_id);
        if (app == nullptr) return nullptr;
        app->hash = hash;
        app->size = static_cast<std::uint32_t>(key.key.app_id.size());
        if (!apps_.insert(app)) {
            ::operator delete(app);
            return nullptr;
        }
    }
    ++app->pairs;
    return app;
}

void IssuedRegistry::release_app(App* app) noexcept {
    if (--app->pairs != 0) return;
    // The record is found by its address, since other apps may share its hash.
    apps_.erase(app->hash, [app](const App& a) { return &a == app; });
    ::operator delete(app);
}

void IssuedRegistry::free_pair(Pair* pair) noexcept {
    issuers_.release(pair->issuer);
    release_app(const_cast<App*>(pair->app));
    ::operator delete(pair);
}

// A known pair keeps its record: the new issuer is held before the old one is released, so a
// failed hold leaves the pair as it was.
bool IssuedRegistry::insert(const HashedKey& key, const IssuedId& issued) {
    static_assert(sizeof(Pair) == 24, "a pair's head stays three words");
    std::lock_guard guard(lock_);
    if (Pair* pair = find_pair(key)) {
        if (issuers_.owner(pair->issuer) != issued.owner) {
            const auto issuer = issuers_.hold(issued.owner);
            if (!issuer) return false;
            issuers_.release(pair->issuer);
            pair->issuer = *issuer;
        }
        pair->daemon_id = issued.daemon_id;
        return true;
    }
    const auto issuer = issuers_.hold(issued.owner);
    if (!issuer) return false;
    App* app = hold_app(key);
    Pair* pair = app != nullptr ? make_record<Pair>(key.key.id) : nullptr;
    // Undo in reverse order whatever was acquired before the failure.
    if (pair == nullptr) {
        if (app != nullptr) release_app(app);
        issuers_.release(*issuer);
        return false;
    }
    *pair = {app, table_hash(key.hash.pair), issued.daemon_id, *issuer,
             static_cast<std::uint32_t>(key.key.id.size())};
    if (!pairs_.insert(pair)) {
        // free_pair releases both the issuer and the app count taken above.
        free_pair(pair);
        return false;
    }
    return true;
}

std::optional<IssuedId> IssuedRegistry::find(const HashedKey& key) {
    std::lock_guard guard(lock_);
    const Pair* pair = find_pair(key);
    if (pair == nullptr) return std::nullopt;
    return IssuedId{pair->daemon_id, issuers_.owner(pair->issuer)};
}

std::optional<IssuedId> IssuedRegistry::take(const HashedKey& key) {
    std::lock_guard guard(lock_);
    Pair* pair = pairs_.erase(table_hash(key.hash.pair), same_pair(key));
    if (pair == nullptr) return std::nullopt;
    // The values are copied out before free_pair frees the record.
    IssuedId issued{pair->daemon_id, issuers_.owner(pair->issuer)};
    free_pair(pair);
    return issued;
}

std::size_t IssuedRegistry::size() {
    std::lock_guard guard(lock_);
    return pairs_.size();
}

std::size_t IssuedRegistry::apps() {
    std::lock_guard guard(lock_);
    return apps_.size();
}

std::size_t IssuedRegistry::issuers() {
    std::lock_guard guard(lock_);
    return issuers_.size();
}

}  // namespace pellarin::notification
