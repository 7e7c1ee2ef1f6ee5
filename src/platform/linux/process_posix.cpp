// Child processes with posix_spawnp: no shell, so arguments are never command syntax.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/process.hpp"

// The parent's environment, passed to posix_spawnp so the child inherits it unchanged.
extern char** environ;

namespace kp::platform {

namespace {

// Owns both ends of a pipe and closes whichever are still open on destruction; O_CLOEXEC keeps the
// ends out of any program exec'd from this process, while the child's dup2 copies onto stdout and
// stderr do not carry the flag.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    // The parent must drop its write end, or reads never see end-of-file and drain waits forever.
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Reads both pipes to their ends without letting a full one stall the child.
void drain(Pipe& out, Pipe& err, ProcessResult& result) {
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe marked with fd -1 is finished and is ignored here.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes (end-of-file) or a read error retires that pipe, and the loop ends once
            // both are retired.
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  ChildOutput output) {
    std::vector<char*> argv;
    // argv[0] is the program name and the list ends with nullptr; the cast fits posix_spawnp's
    // signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == ChildOutput::Capture) {
        if (!out.open() || !err.open()) {
            // Saved before cleanup so the pipe error is reported.
            const int e = errno;
            posix_spawn_file_actions_destroy(&actions);
            return fail(io_error_text(e));
        }
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Stdin is /dev/null, so a child that reads input gets end-of-file.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) return fail(io_error_text(rc));

    ProcessResult result;
    if (output == ChildOutput::Capture) {
        out.close_write();
        err.close_write();
        // Draining before waitpid matters: a child blocked on a full pipe would never exit.
        drain(out, err, result);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(io_error_text(errno));
    }
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace kp::platform
