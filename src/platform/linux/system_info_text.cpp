/*
 * Turns raw system text (uname fields, a TZ value, /etc/timezone contents, an /etc/localtime link
 * target) into a version string or an IANA-style zone name, without calling the system. Every zone
 * result passes is_zone_name, which checks each '/'-separated part. Path inputs go through
 * zone_from_zoneinfo_path, which keeps what follows the last "zoneinfo/" folder and drops a
 * leading posix/ or right/. Unreadable input gives nullopt, not an error.
 */
#include "platform/linux/system_info_text.hpp"

namespace kp::platform {

namespace {
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// The part of a path after its last "zoneinfo/" folder, without the "posix/" and "right/"
// variants of the zone tree.
std::optional<std::string> zone_from_zoneinfo_path(std::string_view path) {
    constexpr std::string_view marker = "zoneinfo/";
    auto at = path.rfind(marker);
    // "zoneinfo/" must be a whole folder name, so "/x/myzoneinfo/UTC" is refused. A relative
    // "zoneinfo/UTC" at position 0 is accepted. rfind picks the last one:
    // "/a/zoneinfo/b/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    if (at == std::string_view::npos || (at > 0 && path[at - 1] != '/')) return std::nullopt;
    std::string_view zone = path.substr(at + marker.size());
    // posix/ is checked before right/, so "posix/right/UTC" becomes "UTC", but "right/posix/UTC"
    // keeps "posix/UTC".
    for (std::string_view variant : {"posix/", "right/"})
        if (zone.starts_with(variant)) zone.remove_prefix(variant.size());
    if (!is_zone_name(zone)) return std::nullopt;
    return std::string(zone);
}
}  // namespace

std::string version_text_from_uname(std::string_view sysname, std::string_view release) {
    std::string out(trim_ascii(sysname));
    std::string_view rel = trim_ascii(release);
    // The blank goes in only when both parts are non-empty, so one missing field leaves no stray
    // space.
    if (!out.empty() && !rel.empty()) out += ' ';
    out += rel;
    return out;
}

bool is_zone_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t part_start = 0;
    // The loop runs one step past the end so that the last part is checked like the others.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            // This refuses an empty part ("a//b", a leading or trailing '/') and any part
            // beginning with '.', so "Europe/../etc" fails at "..".
            if (i == part_start || name[part_start] == '.') return false;
            part_start = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> zone_from_tz_value(std::string_view tz) {
    if (tz.starts_with(':')) tz.remove_prefix(1);
    // A TZ of ":" alone is empty here too, and so also gives "UTC".
    if (tz.empty()) return std::string("UTC");
    if (tz.front() == '/') return zone_from_zoneinfo_path(tz);
    // A POSIX rule text fails here because ',' is not a zone name character.
    if (!is_zone_name(tz)) return std::nullopt;
    return std::string(tz);
}

std::optional<std::string> zone_from_timezone_file(std::string_view content) {
    // With no newline, eol is npos and substr keeps the whole content.
    auto eol = content.find('\n');
    std::string_view line = trim_ascii(content.substr(0, eol));
    if (!is_zone_name(line)) return std::nullopt;
    return std::string(line);
}

std::optional<std::string> zone_from_localtime_target(std::string_view target) {
    return zone_from_zoneinfo_path(target);
}

}  // namespace kp::platform
