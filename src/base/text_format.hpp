/*
 * Builds a string by copying the pattern and putting each argument, left to right, in place of the
 * next "{}"; fmt starts the recursion, format_rest handles one argument per placeholder, and the
 * append_arg overload is picked by the argument's type.
 */
#pragma once
// Fills "{}" placeholders in order, the way message templates are written.
// (g++ 12 has no std::format.)
#include <concepts>
#include <sstream>
#include <string>
#include <string_view>

namespace kp {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) {
    out.append(v);
}
inline void append_arg(std::string& out, const char* v) {
    out.append(v);
}
inline void append_arg(std::string& out, const std::string& v) {
    out.append(v);
}
inline void append_arg(std::string& out, char v) {
    out.push_back(v);
}
inline void append_arg(std::string& out, bool v) {
    out.append(v ? "true" : "false");
}
template <std::integral T>
void append_arg(std::string& out, T v) {
    out.append(std::to_string(v));
}
template <std::floating_point T>
void append_arg(std::string& out, T v) {
    std::ostringstream s;
    s << v;
    out.append(s.str());
}

// Once the arguments run out, the rest of the pattern is copied as it is, including any further
// "{}": fmt("{} of {}", 3) gives "3 of {}".
inline void format_rest(std::string& out, std::string_view pattern) {
    out.append(pattern);
}

template <class First, class... Rest>
void format_rest(std::string& out, std::string_view pattern, const First& first,
                 const Rest&... rest) {
    auto pos = pattern.find("{}");
    // With no placeholder left, the remaining arguments are never written.
    if (pos == std::string_view::npos) {
        out.append(pattern);
        return;
    }
    out.append(pattern.substr(0, pos));
    append_arg(out, first);
    format_rest(out, pattern.substr(pos + 2), rest...);
}
}  // namespace detail

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
    std::string out;
    // A rough allowance of 16 bytes per argument to cut down reallocations; the string still grows
    // as needed.
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    detail::format_rest(out, pattern, args...);
    return out;
}

}  // namespace kp
