#pragma once
// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF),
// and turning any bytes into UTF-8 text.
#include <cstdint>
#include <string>
#include <string_view>

namespace kp {

bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 with every ill-formed part replaced by U+FFFD (one per maximal
// ill-formed subsequence, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view s);

// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view s);

// Appends one code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace kp
