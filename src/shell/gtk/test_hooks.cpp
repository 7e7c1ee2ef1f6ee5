#include "shell/gtk/test_hooks.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace kp::shell::gtk {

namespace {

#ifdef KP_TEST_HOOKS
// Every file of a folder, keyed like the embedded table.
context::AssetLookup folder_lookup(const std::string& dir) {
    auto files = std::make_shared<std::map<std::string, std::vector<std::uint8_t>>>();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        (*files)["/" + std::filesystem::relative(it->path(), dir).generic_string()] =
            std::move(bytes);
    }
    return [files](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        auto it = files->find(std::string(key));
        if (it == files->end()) return std::nullopt;
        return it->second;
    };
}

// "http://127.0.0.1:<port>/..." and nothing that only starts like it (user info, other hosts).
bool is_loopback_url(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return false;
    std::string_view rest = url.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return digits > 0 && (digits == rest.size() || rest[digits] == '/');
}

}  // namespace

TestHooks test_hooks_from_environment() {
    TestHooks hooks;
    const char* trace = std::getenv("KP_TRACE_COMMANDS");
    hooks.trace = trace && std::string_view(trace) == "1";
    // Read once at start.
    if (const char* dir = std::getenv("KP_TEST_PAGE_DIR"); dir && *dir)
        hooks.page = folder_lookup(dir);
    // Only loopback pages: a test opens one to prove the bridge refuses other origins.
    if (const char* other = std::getenv("KP_TEST_START_URL"); other && is_loopback_url(other))
        hooks.start_url = other;
    if (const char* file = std::getenv("KP_TEST_PAGE_TEXT_FILE"); file && *file)
        hooks.page_text_file = file;
    // A script a test drops here is run once in the page (then removed), as a user's click.
    if (const char* file = std::getenv("KP_TEST_PAGE_SCRIPT_FILE"); file && *file)
        hooks.page_script_file = file;
    return hooks;
}
#else
}  // namespace

TestHooks test_hooks_from_environment() {
    return {};
}
#endif

}  // namespace kp::shell::gtk
