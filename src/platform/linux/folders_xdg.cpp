// XDG stand-ins for the Windows known folders.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace kp::platform {

namespace {
// An unset variable and an empty one are treated alike.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Result<std::string> home_dir() {
    std::string home = env_or_empty("HOME");
    if (home.empty()) return fail("no home folder");
    return home;
}

// XDG_DOWNLOAD_DIR as user-dirs.dirs writes it: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::string download_dir_from_user_dirs(const std::string& config_home, const std::string& home) {
    // A missing file leaves the stream failed, so the loop reads nothing and the result is empty.
    std::ifstream in(config_home + "/user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_DOWNLOAD_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string v = line.substr(prefix.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Only a leading $HOME is expanded, so with HOME=/home/u, "$HOME/Downloads" becomes
        // /home/u/Downloads. Any value that does not then start with '/' is skipped, and later
        // matching lines are tried.
        if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
        if (!v.empty() && v.front() == '/') return v;
    }
    return {};
}
}  // namespace

// A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config. The base folder is returned
// without an application subfolder.
Result<std::string> roaming_app_data_dir() {
    std::string xdg = env_or_empty("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    auto home = home_dir();
    if (!home) return home;
    return *home + "/.config";
}

// Unlike roaming_app_data_dir, this adds the application's own subfolder in both cases.
Result<std::string> local_app_data_dir() {
    std::string xdg = env_or_empty("XDG_DATA_HOME");
    // Relative values are not valid XDG base folders and are ignored.
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/korvana-printer";
    auto home = home_dir();
    if (!home) return fail("Could not find the data folder: no home folder");
    return *home + "/.local/share/korvana-printer";
}

// The order is an absolute XDG_DOWNLOAD_DIR from the environment, then user-dirs.dirs under the
// config folder, then HOME/Downloads.
Result<std::string> downloads_dir() {
    std::string direct = env_or_empty("XDG_DOWNLOAD_DIR");
    if (!direct.empty() && direct.front() == '/') return direct;
    auto home = home_dir();
    if (!home) return home;
    auto config = roaming_app_data_dir();
    if (config) {
        std::string from_file = download_dir_from_user_dirs(*config, *home);
        if (!from_file.empty()) return from_file;
    }
    return *home + "/Downloads";
}

// Any non-empty TMPDIR is returned as given, even a relative one.
std::string temp_dir() {
    std::string t = env_or_empty("TMPDIR");
    if (!t.empty()) return t;
    return "/tmp";
}

Status open_folder(const std::string& folder) {
    // The opener may leave the file manager running with our output: it goes nowhere.
    auto run = run_process("xdg-open", {folder}, ChildOutput::Discard);
    if (!run) return fail(std::move(run.error()));
    return {};
}

}  // namespace kp::platform
