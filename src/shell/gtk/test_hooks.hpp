#pragma once
// Switches that only test builds have: a traced run, a page folder of the test's own, a start
// page of another origin, a file that receives the page's visible text and a file whose script
// runs once in the page.
#include <optional>
#include <string>

#include "context/embedded_assets.hpp"

namespace kp::shell::gtk {

struct TestHooks {
    bool trace = false;
    std::optional<context::AssetLookup> page;
    std::string start_url;
    std::string page_text_file;
    std::string page_script_file;
};

// Read once at start; all empty in a release build.
TestHooks test_hooks_from_environment();

}  // namespace kp::shell::gtk
