/*
 * Serves the page's own scheme from memory. Each request's URI becomes a page path, which is
 * looked up in the test page when one is set and otherwise in the embedded asset table. The bytes
 * go back as a 200 answer with their content type and, when one is configured, the
 * content-security policy header. An unknown path or a failed lookup ends the request with a
 * not-found error.
 */
#include "shell/gtk/page_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <vector>

#include "context/permissions.hpp"

namespace kp::shell::gtk {

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* source = static_cast<const PageSource*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI is treated as empty, so it ends in the not-found answer below.
    auto path = context::page_request_path(uri ? uri : "");
    if (!path) {
        const std::string text = std::string("no such page: ") + (uri ? uri : "");
        finish_not_found(request, text.c_str());
        return;
    }
    auto served = source->test_page ? context::serve_page_path(*source->test_page, *path)
                                    : context::serve_page_path(*source->assets, *path);
    if (!served) {
        finish_not_found(request, served.error().c_str());
        return;
    }
    // The bytes move into a heap vector that the GBytes owns; its free function deletes the vector
    // when the last reference to the body goes.
    auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (const auto& csp = source->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request has already been finished with the response, so only this function's own
    // references are dropped here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageSource* source) {
    // The source pointer goes to every request callback and no destroy notify is given, so the
    // source must outlive the context.
    webkit_web_context_register_uri_scheme(context, kScheme, on_page_request,
                                           const_cast<PageSource*>(source), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace kp::shell::gtk
