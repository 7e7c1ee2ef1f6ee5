#pragma once
// Column arithmetic on UTF-8 text: one column per Unicode scalar value.
#include <cstddef>
#include <string>
#include <string_view>

namespace kp::utf8 {

std::size_t scalar_count(std::string_view text);
// The first `count` scalar values of the text (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);
// The text without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);
// Full Unicode lower-casing (locale-independent).
std::string to_lower(std::string_view text);

}  // namespace kp::utf8
