#include "gui/shell/host_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <utility>

#include "gui/shell/assets.hpp"
#include "gui/shell/host_bridge.hpp"

namespace wm::gui {

PageResponse page_response(std::string_view uri, std::string_view path) {
    if (!on_page_origin(uri)) return {};
    const EmbeddedAsset* asset = find_asset(path);
    std::optional<std::string> body = asset ? decompress_asset(*asset) : std::nullopt;
    if (!body) return {};
    return {200, asset->content_type, std::move(*body)};
}

namespace {

void answer_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse answer = page_response(uri ? uri : "", path ? path : "");

    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, answer.status,
                                          answer.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // The page's own reads (fetch) see the type as they saw it over HTTP.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_page_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure context, as the loopback page was. Not "local": that would give every path an
    // origin of its own, and the page's module script, its frames and fetches would fail.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace wm::gui
