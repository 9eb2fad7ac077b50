// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/address.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "text/utf8.hpp"

namespace pellarin::bus {
namespace {

// Precedence table: a set address variable is returned as is, even when it is empty; an invalid
// UTF-8 value counts as unset and falls through; the runtime dir is escaped and gets "/bus"
// appended, so "/tmp/café" gives "/tmp/caf%c3%a9/bus" and an empty dir gives "unix:path=/bus".
TEST(ResolveSessionAddress, PrefersTheVariableThenTheRuntimeDirThenTheUidDirectory) {
    const struct {
        const char* what;
        const char* session_bus_address;
        const char* xdg_runtime_dir;
        uid_t euid;
        std::string expected;
    } cases[] = {
        {"address variable wins", "unix:path=/tmp/x", "/run/user/7", 7, "unix:path=/tmp/x"},
        {"address variable taken as is", "tcp:host=localhost,port=4", nullptr, 0,
         "tcp:host=localhost,port=4"},
        {"empty address variable is still set", "", "/run/user/7", 7, ""},
        {"runtime dir", nullptr, "/run/user/1000", 0, "unix:path=/run/user/1000/bus"},
        {"runtime dir with UTF-8", nullptr, "/tmp/caf\xC3\xA9", 0, "unix:path=/tmp/caf%c3%a9/bus"},
        {"runtime dir with address syntax", nullptr, "/tmp/a,b;c=d%41 e", 0,
         "unix:path=/tmp/a%2cb%3bc%3dd%2541%20e/bus"},
        {"empty runtime dir", nullptr, "", 5, "unix:path=/bus"},
        {"neither set", nullptr, nullptr, 1000, "unix:path=/run/user/1000/bus"},
        {"root", nullptr, nullptr, 0, "unix:path=/run/user/0/bus"},
        {"large uid", nullptr, nullptr, 4294967294u, "unix:path=/run/user/4294967294/bus"},
        {"invalid UTF-8 address counts as unset", "unix:path=/tmp/\xFF", "/run/user/3", 9,
         "unix:path=/run/user/3/bus"},
        {"invalid UTF-8 runtime dir counts as unset", nullptr, "/tmp/\xC0\x80", 42,
         "unix:path=/run/user/42/bus"},
        {"both invalid", "\xED\xA0\x80", "\x80", 8, "unix:path=/run/user/8/bus"},
    };
    // The case label is streamed into each failure, so the failing row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_session_address(c.session_bus_address, c.xdg_runtime_dir, c.euid),
                  c.expected)
            << c.what;
    }
}

// Sets or unsets one environment variable and restores its old value on exit.
class EnvOverride {
public:
    // The old value is copied into a string before setenv or unsetenv runs, because either call
    // may invalidate the pointer getenv returned.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A variable that was unset before is unset again rather than left with an empty value.
    ~EnvOverride() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is stored, so the name must outlive the override; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// Each block scopes its overrides, so both variables are restored (in reverse order) before the
// next block sets them again.
TEST(SessionAddressFromEnvironment, ReadsTheProcessEnvironmentAndEffectiveUid) {
    {
        EnvOverride address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/from-env");
        EnvOverride runtime("XDG_RUNTIME_DIR", "/tmp/ignored");
        EXPECT_EQ(session_address_from_environment(), "unix:path=/tmp/from-env");
    }
    {
        EnvOverride address("DBUS_SESSION_BUS_ADDRESS", nullptr);
        EnvOverride runtime("XDG_RUNTIME_DIR", "/tmp/runtime");
        EXPECT_EQ(session_address_from_environment(), "unix:path=/tmp/runtime/bus");
    }
    {
        EnvOverride address("DBUS_SESSION_BUS_ADDRESS", nullptr);
        EnvOverride runtime("XDG_RUNTIME_DIR", nullptr);
        // The expected uid comes from geteuid so the check holds for whichever user runs the test.
        EXPECT_EQ(session_address_from_environment(),
                  "unix:path=/run/user/" + std::to_string(geteuid()) + "/bus");
    }
}

// Empty values, an '=' inside a value after the first one, mixed-case %xx escapes and raw UTF-8
// bytes are all accepted.
TEST(AddressProblem, AcceptsWellFormedAddresses) {
    const char* const valid[] = {
        "unix:path=/run/user/1000/bus",
        "unix:abstract=/tmp/dbus-XYZ,guid=0123456789abcdef0123456789abcdef",
        "unix:path=/tmp/a;tcp:host=localhost,port=1234",
        "unix:path=/tmp/a;unix:path=/tmp/b",  // the same key in different entries
        "unix:path=/tmp/a;",                  // one trailing ';' closes the list
        "unix:path=/tmp/a,",                  // one trailing ',' closes the pairs
        "autolaunch:",
        "unix:path=/tmp/with%20space",
        "unix:path=%2Ftmp%2fmixed%aFcase",
        "unix:path=",
        "unix:path=a=b",
        "unix:path=/tmp/caf\xC3\xA9",
    };
    for (const char* address : valid) {
        EXPECT_EQ(address_problem(address), std::nullopt) << address;
    }
}

// Only the first problem is reported, with the whole address quoted first; a problem in any entry
// after the first gets an "in entry '...'" suffix naming that entry.
TEST(AddressProblem, DescribesTheFirstProblem) {
    const struct {
        const char* address;
        const char* problem;
    } cases[] = {
        {"", "malformed bus address '': the address is empty"},
        {"foo", "malformed bus address 'foo': missing ':' after the transport name"},
        {":path=/tmp/a", "malformed bus address ':path=/tmp/a': empty transport name before ':'"},
        {"unix:path", "malformed bus address 'unix:path': missing '=' in 'path'"},
        {"unix:path=/a,guid", "malformed bus address 'unix:path=/a,guid': missing '=' in 'guid'"},
        {"unix:=/tmp/a", "malformed bus address 'unix:=/tmp/a': empty key in '=/tmp/a'"},
        {"unix:path=/a,,guid=1",
         "malformed bus address 'unix:path=/a,,guid=1': empty key=value pair"},
        {"unix:,path=/a", "malformed bus address 'unix:,path=/a': empty key=value pair"},
        {"unix:path=/a,path=/b",
         "malformed bus address 'unix:path=/a,path=/b': key 'path' given more than once"},
        {"unix:path=/a%",
         "malformed bus address 'unix:path=/a%': "
         "'%' not followed by two hex digits in the value of 'path'"},
        {"unix:path=/a%2",
         "malformed bus address 'unix:path=/a%2': "
         "'%' not followed by two hex digits in the value of 'path'"},
        {"unix:path=/a%zz",
         "malformed bus address 'unix:path=/a%zz': "
         "'%' not followed by two hex digits in the value of 'path'"},
        {"unix:path=/a%2g",
         "malformed bus address 'unix:path=/a%2g': "
         "'%' not followed by two hex digits in the value of 'path'"},
        {";", "malformed bus address ';': empty entry between ';' separators"},
        {";unix:path=/a",
         "malformed bus address ';unix:path=/a': empty entry between ';' separators"},
        {"unix:path=/a;;unix:path=/b",
         "malformed bus address 'unix:path=/a;;unix:path=/b': empty entry between ';' separators"},
        {"unix:path=/a;;",
         "malformed bus address 'unix:path=/a;;': empty entry between ';' separators"},
        // Later entries are checked too, although a connection only needs the first usable one.
        {"unix:path=/a;foo",
         "malformed bus address 'unix:path=/a;foo': missing ':' after the transport name in entry "
         "'foo'"},
        {"unix:path=/a;tcp:host=x,host=y",
         "malformed bus address 'unix:path=/a;tcp:host=x,host=y': "
         "key 'host' given more than once in entry 'tcp:host=x,host=y'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_problem(c.address), std::optional<std::string>(c.problem)) << c.address;
    }
}

// Each message is expected after the common prefix built below; transports with no listed rules,
// such as systemd: or x-vendor:, are accepted with any keys.
TEST(AddressProblem, ChecksEachTransportsKeys) {
    const struct {
        const char* address;
        const char* problem;
    } cases[] = {
        {"unix:", "the unix transport needs 'path' or 'abstract'"},
        {"unix:guid=0123456789abcdef0123456789abcdef",
         "the unix transport needs 'path' or 'abstract'"},
        {"unix:path=/a,abstract=b", "the keys 'path' and 'abstract' exclude each other"},
        {"unix:abstract=b,tmpdir=/tmp", "the keys 'abstract' and 'tmpdir' exclude each other"},
        {"unix:dir=/tmp,runtime=yes", "the keys 'dir' and 'runtime' exclude each other"},
        {"unix:dir=/tmp", "the key 'dir' is for listening; connecting needs 'path' or 'abstract'"},
        {"unix:tmpdir=/tmp",
         "the key 'tmpdir' is for listening; connecting needs 'path' or 'abstract'"},
        {"unix:runtime=yes",
         "the key 'runtime' is for listening; connecting needs 'path' or 'abstract'"},
        {"tcp:port=4", "the tcp transport needs 'host'"},
        {"tcp:host=localhost", "the tcp transport needs 'port'"},
        {"tcp:host=localhost,port=", "the port '' is not a number from 1 to 65535"},
        {"tcp:host=localhost,port=0", "the port '0' is not a number from 1 to 65535"},
        {"tcp:host=localhost,port=65536", "the port '65536' is not a number from 1 to 65535"},
        {"tcp:host=localhost,port=12x", "the port '12x' is not a number from 1 to 65535"},
        {"tcp:host=localhost,port=1,family=ipv5", "the family 'ipv5' is neither 'ipv4' nor 'ipv6'"},
        {"nonce-tcp:host=localhost,port=1", "the nonce-tcp transport needs 'noncefile'"},
        {"nonce-tcp:port=1,noncefile=/n", "the nonce-tcp transport needs 'host'"},
        {"unixexec:argv0=x", "the unixexec transport needs 'path'"},
        {"launchd:", "the launchd transport needs 'env'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_problem(c.address),
                  "malformed bus address '" + std::string(c.address) + "': " + c.problem)
            << c.address;
    }
    // A later entry is checked the same way.
    EXPECT_EQ(address_problem("unix:path=/a;unix:"),
              "malformed bus address 'unix:path=/a;unix:': the unix transport needs 'path' or "
              "'abstract' in entry 'unix:'");

    // Key checks use the unescaped values, so port=%31%32 reads as 12 and family=ipv%34 reads as
    // ipv4.
    const char* const valid[] = {
        "unix:abstract=name",
        "tcp:host=localhost,port=65535",
        "tcp:host=::1,port=1,family=ipv6",
        "tcp:host=h,port=%31%32,family=ipv%34",  // escaped values are read unescaped
        "nonce-tcp:host=localhost,port=7,noncefile=/tmp/nonce",
        "unixexec:path=/usr/bin/ssh,argv1=host",
        "launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET",
        "systemd:",
        "autolaunch:scope=*user",
        "x-vendor:anything=goes",
    };
    for (const char* address : valid) EXPECT_EQ(address_problem(address), std::nullopt) << address;
}

// Only "-_/.\*", digits and ASCII letters stay as they are; every other byte, including '~', ':',
// NUL and bytes of 0x80 and above, becomes '%' plus two lowercase hex digits, and '%' itself
// becomes %25.
TEST(EscapeAddressValue, KeepsTheOptionallyEscapedBytesAndEscapesEveryOther) {
    const struct {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"-_/.\\*09azAZ", "-_/.\\*09azAZ"},
        {"a,b", "a%2cb"},
        {"a;b", "a%3bb"},
        {"a=b", "a%3db"},
        {"a%41b", "a%2541b"},
        {"a b", "a%20b"},
        {"caf\xC3\xA9", "caf%c3%a9"},
        {std::string("nul\0", 4), "nul%00"},
        {"\x7f\xff~:", "%7f%ff%7e%3a"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_address_value(c.value), c.escaped) << c.value;
}

// Fallback addresses stay parseable even when the runtime dir contains ',', ';', '=' or a bad '%'
// escape, because all of these are escaped.
TEST(AddressProblem, ResolvedFallbackAddressesAreWellFormed) {
    EXPECT_EQ(address_problem(resolve_session_address(nullptr, "/tmp/a,b;c=d%zz", 1000)),
              std::nullopt);
    EXPECT_EQ(address_problem(resolve_session_address(nullptr, "/run/user/1000", 1000)),
              std::nullopt);
    EXPECT_EQ(address_problem(resolve_session_address(nullptr, nullptr, 1000)), std::nullopt);
}

// Overlong forms, surrogates, code points above U+10FFFF, stray continuation bytes and truncated
// sequences are rejected; the NUL case needs the s suffix to keep its length, and "\xC3" "a" is
// split so the hex escape does not take in the 'a'.
TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEverythingElse) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "unix:path=/run/user/1000/bus", true},
        {"NUL is a code point", "a\0b"s, true},
        {"two bytes", "caf\xC3\xA9", true},
        {"smallest two-byte", "\xC2\x80", true},
        {"three bytes (ellipsis)", "\xE2\x80\xA6", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong two-byte", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate D800", "\xED\xA0\x80", false},
        {"surrogate DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"truncated at the end", "ok\xE2\x80", false},
        {"continuation replaced by ASCII",
         "\xC3"
         "a",
         false},
        {"valid then invalid", "caf\xC3\xA9\xFE", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.text), c.valid) << c.what;
    }
}

}  // namespace
}  // namespace pellarin::bus
