// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Reads a fuzzer input front to back, so that hand-made seeds can be written byte by byte.
// Past the end every read yields zeros or empty text: a short input is still a valid program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellarin::fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ == size_; }

    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    // `width` bytes, least significant first.
    std::uint64_t number(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

    // A length byte, then that many bytes (fewer when the input ends first).
    std::string text() { return std::string(bytes(byte())); }

    std::string_view bytes(std::size_t count) {
        if (count > size_ - offset_) count = size_ - offset_;
        std::string_view out(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return out;
    }

    std::string_view rest() { return bytes(size_ - offset_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace pellarin::fuzz
