// The machine's facts on Linux: uname for the version, TZ or the system's zone files for the
// time zone, getrandom for random bytes.
#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.hpp"
#include "platform/linux/system_info_text.hpp"
#include "platform/system_info.hpp"

namespace kp::platform {

std::string_view platform_name() {
    return "linux";
}

std::optional<std::string> system_version_text() {
    utsname info{};
    if (::uname(&info) != 0) return std::nullopt;
    return version_text_from_uname(info.sysname, info.release);
}

std::optional<std::string> system_time_zone_name() {
    // TZ, when set, is what the C library uses, whatever the files say.
    if (const char* tz = std::getenv("TZ")) {
        if (auto zone = zone_from_tz_value(tz)) return zone;
    }
    {
        std::ifstream in("/etc/timezone", std::ios::binary);
        if (in) {
            std::string content((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
            if (auto zone = zone_from_timezone_file(content)) return zone;
        }
    }
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) return zone_from_localtime_target(target.string());
    return std::nullopt;
}

Status fill_random_bytes(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kp::platform
