/*
 * Provides POSIX file helpers: error text, checks of whether other users could change a file,
 * writes to standard output that survive a closed pipe, reading a whole file as UTF-8 text, and
 * whole-file replacement through a temporary file and rename. The functions share no state, and
 * each reports failures as text built by io_error_text.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/utf8_check.hpp"

namespace kp::platform {

// Example: ENOENT gives "No such file or directory (os error 2)"; the first part is whatever
// strerror returns.
std::string io_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// stat follows links, so a dangling link counts as having no attributes.
bool path_has_attributes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {
// The reason another user could change this file or folder, if one can.
std::optional<std::string> others_can_change(const std::string& path, std::string_view what) {
    // The owner must be the effective user or root, and neither the group-write nor the
    // other-write bit may be set. stat follows links, so this checks the target.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return fmt::format("{} cannot be examined: {}", what, io_error_text(errno));
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return fmt::format("{} belongs to another user", what);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("others can write to {}", what);
    return std::nullopt;
}

// A bare name such as "a.txt" has an empty parent, which maps to "." so that the current folder is
// still checked.
std::string folder_of(const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}
}  // namespace

// Checks the file, then the folder named in the path, then the folder of the fully resolved path,
// and returns the first reason found.
std::optional<std::string> others_can_change_file(const std::string& path) {
    if (auto why = others_can_change(path, "it")) return why;
    if (auto why = others_can_change(folder_of(path), "its folder")) return why;
    // Through a link the file lives in another folder, which must be as safe.
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return fmt::format("it cannot be examined: {}", ec.message());
    if (auto why = others_can_change(folder_of(real), "its folder")) return why;
    return std::nullopt;
}

void write_stdout(std::string_view bytes) {
    // A write to a pipe without reader raises SIGPIPE, whose default ends the process: block
    // it on this thread for the write and take back the one the write raised.
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already pending before this call is left pending; only the one raised by
    // this write is consumed.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    bool broken = false;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // On EPIPE or any other error, the rest of the bytes are dropped and nothing is reported
        // to the caller.
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (broken && !was_pending) {
        const timespec zero{0, 0};
        // With a zero timeout, sigtimedwait takes the pending SIGPIPE at once and retries only on
        // EINTR, so the signal is not delivered when the old mask comes back.
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

Result<std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(io_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The whole file is read first, and any invalid UTF-8 anywhere rejects all of it.
    if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

// The temporary file sits next to the target so the rename stays on one filesystem. It is synced
// and closed before the rename, so readers of the path see either the old bytes or all of the new
// ones.
Status replace_file_atomically(const std::string& path, const std::string& bytes) {
    std::filesystem::path target(path);
    std::string tmpl =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // For a path with no folder part, such as "out.txt", the temporary file is ".out.txt.XXXXXX"
    // in the current folder.
    if (!target.has_parent_path()) tmpl = "." + target.filename().string() + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(io_error_text(errno));
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(io_error_text(err));
    };
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(errno);
    // close can report delayed write errors, so its result is checked before the file is renamed
    // into place.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(io_error_text(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(io_error_text(err));
    }
    return {};
}

}  // namespace kp::platform
