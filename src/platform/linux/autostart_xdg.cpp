// Start at login through an XDG autostart entry in $XDG_CONFIG_HOME/autostart.
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace kp::platform {

namespace fs = std::filesystem;

namespace {

// File name of the login entry inside the autostart folder; enable, disable and is_enabled all
// reach the same file through entry_path.
constexpr std::string_view kEntryName = "korvana-printer.desktop";
// Where the Debian package puts the program.
constexpr std::string_view kInstalledProgram = "/usr/bin/korvana-printer";

// True only for a regular file that the current user may execute. A folder or a non-executable
// file at the path counts as absent, and a filesystem error counts as false through the error code
// instead of throwing.
bool is_program(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Read at each enable, not at start: an upgrade may have replaced the program since.
Result<std::string> running_login_program() {
    std::error_code ec;
    // /proc/self/exe is a link to the running binary. When that file has since been replaced or
    // removed, the link text ends in " (deleted)", and login_program strips and checks that
    // ending.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("cannot find the running executable: {}", ec.message()));
    return xdg::login_program(exe.string(), kInstalledProgram, is_program);
}

// Builds <config dir>/autostart/<entry name>. It fails only when roaming_app_data_dir finds
// neither an absolute XDG_CONFIG_HOME nor a HOME.
Result<fs::path> entry_path() {
    auto config = roaming_app_data_dir();
    if (!config) return fail(config.error());
    return fs::path(*config) / "autostart" / std::string(kEntryName);
}

class XdgAutostart final : public Autostart {
  public:
    // The executable is a function rather than a path, so each enable asks again. The fixed-path
    // factory returns the same string every time, while make_login_autostart looks up the running
    // program anew.
    XdgAutostart(std::string app_name, std::function<Result<std::string>()> executable,
                 std::vector<std::string> args)
        : app_name_(std::move(app_name)),
          executable_(std::move(executable)),
          args_(std::move(args)) {}

    Status enable() override {
        auto path = entry_path();
        if (!path) return fail(path.error());
        auto program = executable_();
        if (!program) return fail(program.error());
        // The program goes first so that desktop_exec_value always quotes it. For example, program
        // /opt/app/run with args {"--hidden"} gives Exec="/opt/app/run" --hidden.
        std::vector<std::string> argv{*program};
        argv.insert(argv.end(), args_.begin(), args_.end());
        auto exec = xdg::desktop_exec_value(argv);
        if (!exec) return fail(exec.error());
        // A control character such as a newline in the name would end the Name= line early and
        // start further keys in the entry, so it is refused before anything is written.
        for (char c : app_name_)
            if (static_cast<unsigned char>(c) < 0x20) return fail("invalid application name");

        std::error_code ec;
        fs::create_directories(path->parent_path(), ec);
        if (ec)
            return fail(
                fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
        // A name of its own, so that overlapping enables do not share the temporary file.
        const fs::path tmp =
            fmt::format("{}.{}-{}.tmp", path->string(), ::getpid(), std::random_device{}());
        {
            // The entry is written whole to the uniquely named temporary file and then renamed
            // over the final name, so a reader of the autostart folder sees either the old entry
            // or the new one, never half of one.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << app_name_
                << "\nComment=" << app_name_ << "\nExec=" << *exec
                << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
            // The flush comes before the stream test so that a failed write of buffered text shows
            // up here as a failed stream, instead of being lost when the stream closes.
            out.flush();
            if (!out) {
                fs::remove(tmp, ec);
                return fail(fmt::format("cannot write {}", tmp.string()));
            }
        }
        fs::rename(tmp, *path, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            return fail(fmt::format("cannot write {}: {}", path->string(), ec.message()));
        }
        return {};
    }

    // std::filesystem::remove with an error code reports no error when the file is already gone,
    // so disabling twice succeeds.
    Status disable() override {
        auto path = entry_path();
        if (!path) return fail(path.error());
        std::error_code ec;
        fs::remove(*path, ec);
        if (ec) return fail(fmt::format("cannot remove {}: {}", path->string(), ec.message()));
        return {};
    }

    Result<bool> is_enabled() override {
        auto path = entry_path();
        if (!path) return fail(path.error());
        std::error_code ec;
        auto status = fs::status(*path, ec);
        // A no_such_file_or_directory error means the entry is not there and counts as not
        // enabled; any other error while reading the status is reported.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(fmt::format("cannot read {}: {}", path->string(), ec.message()));
        // Only a regular file counts, so a folder or other non-file at the entry's path reads as
        // not enabled.
        return fs::is_regular_file(status);
    }

  private:
    std::string app_name_;
    std::function<Result<std::string>()> executable_;
    std::vector<std::string> args_;
};

}  // namespace

// The fixed executable is captured by copy in the lambda, so every enable writes the same path
// whatever program is running.
std::unique_ptr<Autostart> make_login_autostart_for(std::string app_name, std::string executable,
                                                    std::vector<std::string> launch_args) {
    return std::make_unique<XdgAutostart>(
        std::move(app_name), [executable] { return Result<std::string>(executable); },
        std::move(launch_args));
}

// Passes running_login_program, so each enable resolves the program that runs at that moment; in
// the shown code the Result always holds an object.
Result<std::unique_ptr<Autostart>> make_login_autostart(std::string app_name,
                                                        std::vector<std::string> launch_args) {
    return std::unique_ptr<Autostart>(std::make_unique<XdgAutostart>(
        std::move(app_name), running_login_program, std::move(launch_args)));
}

}  // namespace kp::platform
