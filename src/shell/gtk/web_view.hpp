#pragma once
// The web view that shows the page: its scripts, light settings, and the rules that keep it on
// the page (no navigation away, no default context menu, no blocking dialog, timers at full
// pace while hidden).
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace kp::shell::gtk {

// What the view reports to the shell; called on the main thread.
class PageViewEvents {
  public:
    virtual ~PageViewEvents() = default;
    virtual void page_message(WebKitJavascriptResult* message) = 0;
    virtual void page_load_started() = 0;
    virtual void web_process_ended(std::string_view reason) = 0;
    // A link the user followed out of the page; the shell may hand it to the system browser.
    virtual void outside_link(const std::string& url) = 0;
};

struct PageViewOptions {
    std::string handler_name;
    // Run at document start in the page's top frame, in this order.
    std::vector<std::string> scripts;
    bool javascript = true;
    // Traced runs name outside requests and refused context menus.
    bool trace = false;
    // An origin besides the page's own that the main frame may show (a test's start page).
    std::string extra_origin;
};

// The view, or none when the command bridge cannot be registered.
WebKitWebView* make_page_view(WebKitWebContext* context, const PageViewOptions& options,
                              PageViewEvents* events);

}  // namespace kp::shell::gtk
