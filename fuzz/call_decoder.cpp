// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "call_decoder.hpp"

#include <cstdlib>

#include "bus/message_io.hpp"
#include "bus/signature.hpp"

namespace pellarin::fuzz {

DecodedArguments decode_arguments(sd_bus_message* m, const MethodShape& shape) {
    DecodedArguments out;
    if (sd_bus_message_rewind(m, 1) < 0) std::abort();  // only fails on an unsealed message

    const char* signature = sd_bus_message_get_signature(m, 1);
    const std::string_view body = signature ? signature : "";
    if (!bus::signature_accepted(body, shape.expected)) {
        // The refusal's text is built from the peer's signature; it must be safe for any.
        if (bus::signature_mismatch_text(body, shape.expected).empty()) std::abort();
        return out;
    }
    out.accepted = true;
    const std::string_view plain = shape.expected.substr(1, shape.expected.size() - 2);
    out.wrapping = (body.size() - plain.size()) / 2;
    int r = bus::enter_wrapping_structs(m, body, plain);
    for (std::size_t i = 0; r >= 0 && i < shape.reads.size(); ++i) {
        if (shape.reads[i] == 'D')
            r = bus::read_variant_dict(m, out.dict);
        else
            r = bus::read_string(m, out.strings.emplace_back());
    }
    out.error = r < 0 ? r : 0;
    return out;
}

}  // namespace pellarin::fuzz
