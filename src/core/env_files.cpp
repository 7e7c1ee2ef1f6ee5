#include "core/env_files.hpp"

#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/utf8_path.hpp"
#include "core/env_parse.hpp"
#include "core/log.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace kp {

namespace fs = std::filesystem;

namespace {
// Variables from .env files live here instead of the process environment: setenv is not safe
// while other threads read the environment.
std::mutex overlay_mutex;
std::map<std::string, std::string, std::less<>> overlay;

// A process variable counts only with a value that is valid Unicode; any other value can be
// filled from a .env file, as an unset one can.
std::optional<std::string> readable_process_value(const std::string& name) {
    return platform::environment_variable(name);
}

std::optional<std::string> lookup(std::string_view name) {
    if (auto v = readable_process_value(std::string(name))) return v;
    std::lock_guard lock(overlay_mutex);
    auto it = overlay.find(name);
    if (it != overlay.end()) return it->second;
    return std::nullopt;
}

// Files skipped this run, each named in the log once.
std::mutex skipped_mutex;
std::set<fs::path> skipped;

// A file someone else could have written is not read: it could point the agent's key at
// another host. Named once in the log.
bool only_owner_can_change(const fs::path& path) {
    const auto why = platform::others_can_change_file(path_to_utf8(path));
    if (!why) return true;
    std::lock_guard lock(skipped_mutex);
    if (skipped.insert(path).second)
        log_both(fmt::format("Skipped {}: {}", path_to_utf8(path), *why));
    return false;
}

// Reads one file; true when it was read to its end without error.
bool load_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    if (!only_owner_can_change(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    bool complete = parse_env_text(text, lookup, [](std::string name, std::string value) {
        if (readable_process_value(name)) return;
        std::lock_guard lock(overlay_mutex);
        overlay.try_emplace(std::move(name), std::move(value));
    });
    return complete;
}

fs::path native_project_dir() {
    return path_from_utf8(KP_NATIVE_PROJECT_DIR);
}
}  // namespace

std::vector<fs::path> env_file_candidates() {
    std::vector<fs::path> out;
    const fs::path native = native_project_dir();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
        out.push_back(cwd / ".env");
        out.push_back(cwd / ".." / ".env");
        out.push_back(cwd / native.filename() / ".env");
    }
    out.push_back(native / ".env");
    out.push_back(native / ".." / ".env");
    return out;
}

void load_env_files() {
    for (const auto& candidate : env_file_candidates())
        if (load_file(candidate)) return;

    // No candidate was read completely: look upwards from the working folder.
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return;
    for (;;) {
        fs::path file = dir / ".env";
        auto st = fs::status(file, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return;
        // A skipped file counts as not there: the walk goes on above it.
        if (!ec && fs::is_regular_file(st) && only_owner_can_change(file)) {
            load_file(file);
            return;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) return;
        dir = dir.parent_path();
    }
}

std::optional<std::string> env_get(std::string_view name) {
    return lookup(name);
}

std::string native_project_dir_name() {
    return path_to_utf8(native_project_dir().filename());
}

Result<std::string> environment_domain_url() {
    load_env_files();
    if (auto v = env_get("DOMAIN_URL")) return *v;
    return fail(
        fmt::format("DOMAIN_URL environment variable is required. Please create a .env file in "
                    "the project root or {} directory.",
                    native_project_dir_name()));
}

void clear_env_overlay_for_tests() {
    {
        std::lock_guard lock(overlay_mutex);
        overlay.clear();
    }
    std::lock_guard lock(skipped_mutex);
    skipped.clear();
}

}  // namespace kp
