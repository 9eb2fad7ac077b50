// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "generated_body.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace pellarin::fuzz {

namespace {

// Builds random D-Bus message bodies from fuzz input and writes them into sd-bus messages.
// Generator reads bytes to choose a type signature and then a Value tree for it. Its values_ count
// and failed_ flag are shared by every recursive call, so a tree that grows too long, too large or
// too deep is dropped as a whole. generate_body chooses an argument list and wraps it in up to
// three structures, and append_body writes that list through append_value. unwrap removes those
// structures again so the list can be compared, and body_signature joins the signatures of a list.
constexpr std::string_view kBasicTypes = "ybnqiuxtdsog";
constexpr std::size_t kMaxDepth = 8;        // well inside the D-Bus nesting limits
constexpr std::size_t kMaxSignature = 255;  // the D-Bus limit
constexpr std::size_t kMaxValues = 256;
constexpr std::size_t kMaxElements = 8;

// Length of the single complete type at the start of `signature`.
std::size_t complete_type_length(std::string_view signature) {
    // Arrays add their 'a' to the length of their element type. Structures and dict entries run
    // until their brackets balance, so "a{sv}s" gives 1 + 4 = 5. Unbalanced input falls through
    // and counts as the whole rest.
    if (signature.empty()) return 0;
    if (signature[0] == 'a') return 1 + complete_type_length(signature.substr(1));
    if (signature[0] != '(' && signature[0] != '{') return 1;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        if (signature[i] == '(' || signature[i] == '{') ++depth;
        if (signature[i] == ')' || signature[i] == '}') --depth;
        if (depth == 0) return i + 1;
    }
    return signature.size();
}

// Only numeric codes get here. x, t and d fall to the default of 8 bytes, which value() reads as
// raw bits.
std::size_t basic_width(char type) {
    switch (type) {
        case 'y':
        case 'b':
            return 1;
        case 'n':
        case 'q':
            return 2;
        case 'i':
        case 'u':
            return 4;
        default:
            return 8;
    }
}

class Generator {
public:
    explicit Generator(ByteReader& in) : in_(in) {}

    bool failed() const { return failed_; }

    std::string type(std::size_t depth) {
        // Values 0 to 11 select a basic type, 12 a variant, 13 an array, 14 a structure of one to
        // four fields and 15 a dictionary with a basic key.
        const std::uint8_t pick = in_.byte() % 16;
        if (pick < kBasicTypes.size()) return std::string(1, kBasicTypes[pick]);
        if (pick == 12) return "v";
        // At the depth limit every container choice becomes a plain string, which keeps signatures
        // bounded.
        if (depth >= kMaxDepth) return "s";
        std::string out;
        if (pick == 13) {
            out = "a" + type(depth + 1);
        } else if (pick == 14) {
            const unsigned fields = in_.byte() % 4u + 1u;
            out = "(";
            for (unsigned i = 0; i < fields; ++i) out += type(depth + 1);
            out += ")";
        } else {
            const char key = kBasicTypes[in_.byte() % kBasicTypes.size()];
            out = std::string("a{") + key + type(depth + 1) + "}";
        }
        // Only the length is flagged here. Callers must check failed() before using the result.
        if (out.size() > kMaxSignature) failed_ = true;
        return out;
    }

    Value value(std::string_view signature, std::size_t depth) {
        Value out;
        out.signature = std::string(signature.substr(0, complete_type_length(signature)));
        // values_ counts every call, including calls that fail, so a single body holds at most 256
        // values.
        if (failed_ || ++values_ > kMaxValues || depth > 2 * kMaxDepth) {
            failed_ = true;
            return out;
        }
        const char code = signature[0];
        switch (code) {
            case 's':
                out.text = in_.text();
                // Cuts the text at its first NUL, so the string stored is exactly what sd-bus will
                // append.
                out.text.resize(std::strlen(out.text.c_str()));  // sd-bus takes C strings
                break;
            case 'o':
                out.text = object_path(in_.text());
                break;
            case 'g':
                // A 'g' value is itself a generated signature, so it is always well formed.
                out.text = type(depth);
                break;
            case 'v': {
                const std::string content = type(depth + 1);
                out.items.push_back(value(content, depth + 1));
                break;
            }
            case 'a': {
                const std::string_view element = std::string_view(out.signature).substr(1);
                // Reads an element count from 0 to 8. The loop stops early once any nested value
                // fails.
                const unsigned count = in_.byte() % (kMaxElements + 1);
                for (unsigned i = 0; i < count && !failed_; ++i)
                    out.items.push_back(value(element, depth + 1));
                break;
            }
            case '(':
            case '{': {
                std::string_view fields = std::string_view(out.signature);
                // Strips the enclosing brackets to leave the field types. Each field then takes
                // its own complete type off the front.
                fields = fields.substr(1, fields.size() - 2);
                while (!fields.empty() && !failed_) {
                    out.items.push_back(value(fields, depth + 1));
                    fields.remove_prefix(out.items.back().signature.size());
                }
                break;
            }
            default:
                out.bits = in_.number(basic_width(code));
                // Booleans are masked to 0 or 1. Wider integers keep all the bits that were read.
                if (code == 'b') out.bits &= 1;
                break;
        }
        return out;
    }

    // Any bytes become a valid path: letters, digits and '_' in segments split by '/'.
    static std::string object_path(std::string_view bytes) {
        constexpr std::string_view kChars =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
        std::string path = "/";
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (b % 8 == 0) {
                if (path.back() != '/') path += '/';
            } else {
                path += kChars[b % kChars.size()];
            }
        }
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    }

private:
    ByteReader& in_;
    std::size_t values_ = 0;
    bool failed_ = false;
};

Value wrap(Body fields) {
    Value out;
    out.signature = "(" + body_signature(fields) + ")";
    out.items = std::move(fields);
    return out;
}

// Appends one value, recursing into containers. Returns the first negative sd-bus error.
int append_value(sd_bus_message* m, const Value& v) {
    const char code = v.signature[0];
    int r = 0;
    switch (code) {
        case 's':
        case 'o':
        case 'g':
            return sd_bus_message_append_basic(m, code, v.text.c_str());
        case 'y': {
            const auto b = static_cast<std::uint8_t>(v.bits);
            return sd_bus_message_append_basic(m, code, &b);
        }
        case 'b': {
            // sd-bus reads a 'b' value from an int, not from a single byte.
            const int b = static_cast<int>(v.bits);
            return sd_bus_message_append_basic(m, code, &b);
        }
        case 'n':
        case 'q': {
            const auto n = static_cast<std::uint16_t>(v.bits);
            return sd_bus_message_append_basic(m, code, &n);
        }
        case 'i':
        case 'u': {
            const auto n = static_cast<std::uint32_t>(v.bits);
            return sd_bus_message_append_basic(m, code, &n);
        }
        case 'x':
        case 't':
            return sd_bus_message_append_basic(m, code, &v.bits);
        case 'd': {
            double d = 0;
            // The stored bits are copied unchanged into a double, so NaNs and infinities can
            // occur.
            std::memcpy(&d, &v.bits, sizeof d);
            return sd_bus_message_append_basic(m, code, &d);
        }
        case 'v':
            r = sd_bus_message_open_container(m, 'v', v.items.at(0).signature.c_str());
            break;
        case 'a':
            r = sd_bus_message_open_container(m, 'a', v.signature.c_str() + 1);
            break;
        case '(':
        case '{': {
            const std::string contents = v.signature.substr(1, v.signature.size() - 2);
            // sd-bus names a structure container 'r' and a dict entry container 'e', and it takes
            // the signature of their contents without brackets.
            r = sd_bus_message_open_container(m, code == '(' ? 'r' : 'e', contents.c_str());
            break;
        }
        default:
            return -EINVAL;
    }
    // Children are appended in order. The container is closed only when all of them succeeded.
    for (std::size_t i = 0; r >= 0 && i < v.items.size(); ++i) r = append_value(m, v.items[i]);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

}  // namespace

std::optional<Body> generate_body(ByteReader& in) {
    Generator generate(in);
    // Bits 0 and 1 give how many times the arguments are wrapped. Bits 2 and 3 select the argument
    // list.
    const std::uint8_t header = in.byte();
    const unsigned wrapping = header & 3u;
    const unsigned shape = (header >> 2) & 3u;

    Body arguments;
    auto add = [&](std::string_view signature) {
        arguments.push_back(generate.value(signature, 0));
    };
    auto add_random = [&] {
        const std::string signature = generate.type(0);
        if (!generate.failed()) add(signature);
    };
    switch (shape) {
        case 0:
            // Shape 0 adds zero to five random arguments. Shape 1 matches AddNotification, shape 2
            // gives two strings, and shape 3 gives two strings followed by a random argument.
            for (unsigned count = in.byte() % 6u; count > 0 && !generate.failed(); --count)
                add_random();
            break;
        case 1:
            add("s");
            add("s");
            add("a{sv}");
            break;
        case 2:
            add("s");
            add("s");
            break;
        default:
            add("s");
            add("s");
            add_random();
            break;
    }
    if (generate.failed()) return std::nullopt;
    // D-Bus has no empty structures; sd-bus would still append "()", which no bus delivers.
    for (unsigned i = 0; i < wrapping && !arguments.empty(); ++i)
        arguments = Body{wrap(std::move(arguments))};
    return arguments;
}

std::string body_signature(const Body& body) {
    std::string out;
    for (const Value& v : body) out += v.signature;
    return out;
}

int append_body(sd_bus_message* m, const Body& body) {
    for (const Value& v : body) {
        if (const int r = append_value(m, v); r < 0) return r;
    }
    return 0;
}

// Each level requires exactly one argument that is a structure, and replaces the list with that
// structure's fields. Any other list gives nullopt. With zero levels the body is returned
// unchanged.
std::optional<Body> unwrap(const Body& body, std::size_t levels) {
    Body list = body;
    for (; levels > 0; --levels) {
        if (list.size() != 1 || list[0].signature[0] != '(') return std::nullopt;
        Body inner = std::move(list[0].items);
        list = std::move(inner);
    }
    return list;
}

}  // namespace pellarin::fuzz
