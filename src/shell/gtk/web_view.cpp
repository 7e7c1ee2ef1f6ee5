#include "shell/gtk/web_view.hpp"

#include <fmt/format.h>

#include <memory>

#include "context/permissions.hpp"
#include "core/log.hpp"

namespace kp::shell::gtk {

namespace {

// What the signal handlers need, owned by the view.
struct ViewState {
    PageViewEvents* events = nullptr;
    std::string extra_origin;
    bool trace = false;
};

ViewState* state_of(gpointer data) {
    return static_cast<ViewState*>(data);
}

// One local page in one window: the smallest caches, no cache of pages to go back to, no
// spelling checks, and painting on the CPU, which for a page this simple starts sooner and
// holds far less memory than a GL compositor (about 150 MB less in the web process).
void set_up_light_web_view(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(context, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Hidden in the tray is how the agent usually runs: WebKit would otherwise slow the timers of
// the hidden page (a 3 s poll came every 4 s).
void keep_timers_while_hidden(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "HiddenPageDOMTimerThrottling" || id == "PageVisibilityBasedProcessSuppression")
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was ended by the program";
    }
    return "ended";
}

void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    state_of(data)->events->web_process_ended(termination_text(reason));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) state_of(data)->events->page_load_started();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    print_line(fmt::format("Page failed to load: {}: {}", uri ? uri : "",
                           error && error->message ? error->message : ""));
    return FALSE;
}

// Traced runs name every load that leaves the page's own origin; an image written into the
// style sheet (data:) comes from nowhere.
void on_resource_load(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
    const char* uri = webkit_web_resource_get_uri(resource);
    if (uri && !context::is_page_origin(uri) && !g_str_has_prefix(uri, "data:"))
        print_line(fmt::format("Outside request: {}", uri));
}

// The main frame stays on the page: leaving it would stop the polling and lose what the page
// holds. A link the user clicked goes to the shell, which may open it in the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string target = uri ? uri : "";
    const ViewState* state = state_of(data);
    if (context::is_page_origin(target) || target == "about:blank") return FALSE;
    if (!state->extra_origin.empty() && context::uri_origin(target) == state->extra_origin)
        return FALSE;
    webkit_policy_decision_ignore(decision);
    print_line(
        fmt::format("Kept the page: a navigation to {} was refused", context::uri_origin(target)));
    if (webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action))
        state->events->outside_link(target);
    return TRUE;
}

// No default menu (its "Reload" would wipe the page's jobs and logs); text fields keep cut,
// copy and paste.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
    if (!webkit_hit_test_result_context_is_editable(hit)) {
        if (state_of(data)->trace) print_line("No context menu outside text fields");
        return TRUE;
    }
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                break;
            default:
                webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;
}

// A blocking dialog would stop every timer of the page until answered; the page draws its own
// dialogs, so one from anywhere else is answered at once (alert seen, confirm and prompt
// declined).
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    print_line(fmt::format("A blocking page dialog was answered at once: {}",
                           webkit_script_dialog_get_message(dialog)));
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

}  // namespace

WebKitWebView* make_page_view(WebKitWebContext* context, const PageViewOptions& options,
                              PageViewEvents* events) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* page_only[] = {"korvana://localhost/*", nullptr};
    for (const auto& source : options.scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    auto* state = new ViewState{events, options.extra_origin, options.trace};
    const std::string signal = "script-message-received::" + options.handler_name;
    g_signal_connect(
        content, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            state_of(data)->events->page_message(result);
        }),
        state);
    if (!webkit_user_content_manager_register_script_message_handler(
            content, options.handler_name.c_str())) {
        g_object_unref(content);
        delete state;
        return nullptr;
    }

    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    auto* view = WEBKIT_WEB_VIEW(widget);
    g_object_set_data_full(G_OBJECT(view), "kp-view-state", state,
                           [](gpointer p) { delete static_cast<ViewState*>(p); });
    // The page handles no drops; left to WebKit, a dropped file or link would take the view
    // away from the page and stop its polling.
    gtk_drag_dest_unset(widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, options.javascript);
    set_up_light_web_view(context, settings);
    keep_timers_while_hidden(settings);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), state);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), state);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), state);
    if (options.trace)
        g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load), state);
    return view;
}

}  // namespace kp::shell::gtk
