/*
 * Takes the agent's single-instance lock. If the folder is missing, it creates the folder and then
 * opens agent.lock inside it. It then tries an exclusive, non-blocking flock on that file. A lock
 * held through another open of the file gives HeldElsewhere, and any other failure gives an error
 * carrying the errno text.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace kp::platform {

Result<InstanceLock> take_instance_lock(const std::string& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        // Parent folders are created with default modes, and their errors are ignored here; only
        // the last folder gets 0700, and mkdir reports any real failure.
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(fmt::format("Cannot create {}: {}", folder, io_error_text(errno)));
    }
    const std::string file = folder + "/agent.lock";
    // Close-on-exec: programs the agent starts must not keep the lock after it ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("Cannot open {}: {}", file, io_error_text(errno)));
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // holder to exit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
        return fail(fmt::format("Cannot lock {}: {}", file, io_error_text(err)));
    }
    // Held (the descriptor stays open) until the process ends.
    return InstanceLock::Taken;
}

}  // namespace kp::platform
