// Temporary print files: mkstemps gives an exclusive 0600 file with a unique name.
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/temp_files.hpp"

namespace kp::platform {

Result<std::string> write_temp_file(const std::string& folder, std::string_view stem,
                                    std::string_view extension, std::string_view bytes) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    // mkstemps replaces the six X's in front of the suffix. Its length is passed so the extension
    // stays at the end, e.g. "job_XXXXXX.pdf" becomes "job_a1B2c3.pdf".
    path.append(stem).append("_XXXXXX").append(extension);
    // mkstemps writes the chosen name into its argument, so it needs a mutable NUL-terminated
    // buffer.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
    if (fd < 0) return fail(std::strerror(errno));
    std::string created(name.data());

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 with bytes still left is reported as EIO, so the loop cannot spin
        // forever.
        if (n <= 0) {
            // errno is read before close and unlink, which could overwrite it.
            std::string why = std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(created.c_str());
            return fail(why);
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that surfaced late, so the file is removed then as well.
    if (::close(fd) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(created.c_str());
        return fail(why);
    }
    return created;
}

}  // namespace kp::platform
