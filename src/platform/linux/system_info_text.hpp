#pragma once
// Reading the texts Linux gives for its version (uname) and its time zone (TZ,
// /etc/timezone, the /etc/localtime link). Pure: the calls to the system are beside it.
#include <optional>
#include <string>
#include <string_view>

namespace kp::platform {

// "Linux 6.1.0-18-amd64": system name and release as uname gives them, joined by a blank.
std::string version_text_from_uname(std::string_view sysname, std::string_view release);

// Whether the text can be an IANA zone name: parts joined by '/', each of letters, digits,
// '_', '-' and '+', none empty or starting with '.'.
bool is_zone_name(std::string_view name);

// The zone a TZ value names: "Europe/Berlin", ":Europe/Berlin", or a path into a zoneinfo
// folder. An empty value is UTC, as the C library reads it. None for a POSIX rule text
// ("CET-1CEST,M3.5.0,M10.5.0/3") or a path outside zoneinfo.
std::optional<std::string> zone_from_tz_value(std::string_view tz);

// The first line of /etc/timezone, trimmed; none when it is no zone name.
std::optional<std::string> zone_from_timezone_file(std::string_view content);

// The zone of a /etc/localtime link target ("/usr/share/zoneinfo/Europe/Berlin",
// "../usr/share/zoneinfo/posix/Europe/Berlin"); none when it points outside zoneinfo.
std::optional<std::string> zone_from_localtime_target(std::string_view target);

}  // namespace kp::platform
