#include "base/utf8_path.hpp"

#include <type_traits>

#include "base/utf8_check.hpp"

namespace kp {

namespace {
std::filesystem::path from_u8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// UTF-16 (Windows' native form) to UTF-8, a lone surrogate as U+FFFD.
[[maybe_unused]] std::string utf16_to_utf8(std::wstring_view units) {
    std::string out;
    auto put = [&out](char32_t c) { append_utf8(out, c); };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto u = static_cast<char32_t>(units[i]);
        const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < units.size()) {
            const auto next = static_cast<char32_t>(units[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        put(high || low ? char32_t{0xFFFD} : u);
    }
    return out;
}
}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
    using Native = std::filesystem::path::value_type;
    if constexpr (std::is_same_v<Native, char>) {
        // Native paths are bytes here: the text is the path as it is.
        return from_u8(utf8);
    } else {
        return from_u8(is_valid_utf8(utf8) ? std::string(utf8) : utf8_lossy(utf8));
    }
}

namespace {
// A template, so that only the branch of this platform's native form is compiled.
template <class Path>
std::string native_to_utf8(const Path& path) {
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return path.native();
    } else {
        return utf16_to_utf8(path.native());
    }
}
}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
    return native_to_utf8(path);
}

}  // namespace kp
