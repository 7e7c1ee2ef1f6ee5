/*
 * Converts bytes to standard base64 text with "=" padding and back again. Encoding packs each
 * three bytes into a 24-bit number and writes it as four 6-bit symbols. Decoding reverses this
 * through a 256-entry table built at compile time, in which every byte outside the alphabet maps
 * to kInvalid. Every full quad before the last one goes through a plain loop. The last quad is
 * checked on its own for padding, length and unused low bits, which must be zero.
 */
#include "base/base64.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdint>

namespace kp {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every entry starts as kInvalid, then each of the 64 alphabet characters gets its index, so 'A'
// maps to 0 and '/' to 63.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(byte), offset);
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four symbols for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                          std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two symbols, the second holding 4 zero bits, and "==": "M" encodes
    // as "TQ==".
    if (rest == 1) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    const std::size_t n = text.size();
    // Everything before the last quad must be plain symbols.
    const std::size_t tail_start = n == 0 ? 0 : (n - 1) / 4 * 4;
    std::string out;
    out.reserve(n / 4 * 3);
    for (std::size_t q = 0; q < tail_start; q += 4) {
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[q + k]);
            std::uint8_t v = kTable[c];
            if (v == kInvalid) return fail(invalid_symbol(q + k, c));
            acc = (acc << 6) | v;
        }
        out += static_cast<char>((acc >> 16) & 0xFF);
        out += static_cast<char>((acc >> 8) & 0xFF);
        out += static_cast<char>(acc & 0xFF);
    }

    std::uint32_t acc = 0;
    std::size_t symbols = 0, padding = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    std::size_t last_offset = 0;
    for (std::size_t i = tail_start; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // At least two symbols must come before any "=" in the quad.
            if (i - tail_start < 2) return fail(invalid_symbol(padding ? first_pad : i, c));
            if (padding == 0) first_pad = i;
            ++padding;
            continue;
        }
        // A symbol after padding is rejected, and the error names the first "=".
        if (padding > 0) return fail(invalid_symbol(first_pad, '='));
        std::uint8_t v = kTable[c];
        if (v == kInvalid) return fail(invalid_symbol(i, c));
        acc = (acc << 6) | v;
        ++symbols;
        last_symbol = c;
        last_offset = i;
    }
    // A single symbol holds only 6 bits, less than a byte: "QUJDR" leaves one symbol in its tail.
    if (symbols == 1 && padding == 0) return fail(fmt::format("Invalid input length: {}", n));
    // Symbols and padding must fill the quad, so "QQ" without "==" fails here.
    if ((symbols + padding) % 4 != 0) return fail("Invalid padding");
    if (symbols == 4) {
        out += static_cast<char>((acc >> 16) & 0xFF);
        out += static_cast<char>((acc >> 8) & 0xFF);
        out += static_cast<char>(acc & 0xFF);
    } else if (symbols == 3) {
        // Three symbols hold 18 bits, of which 16 form bytes. The 2 low bits must be zero: "QUI="
        // decodes to "AB", but "QUJ=" is rejected.
        if (acc & 0x3)
            return fail(fmt::format("Invalid last symbol {}, offset {}.", unsigned(last_symbol),
                                    last_offset));
        acc >>= 2;
        out += static_cast<char>((acc >> 8) & 0xFF);
        out += static_cast<char>(acc & 0xFF);
    } else if (symbols == 2) {
        // Two symbols hold 12 bits: one byte plus 4 low bits that must be zero.
        if (acc & 0xF)
            return fail(fmt::format("Invalid last symbol {}, offset {}.", unsigned(last_symbol),
                                    last_offset));
        acc >>= 4;
        out += static_cast<char>(acc & 0xFF);
    }
    return out;
}

}  // namespace kp
