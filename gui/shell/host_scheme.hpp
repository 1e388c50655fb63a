#pragma once
// The page's own URI scheme: the embedded front end answered from the asset table inside the
// process, so no listening socket exists that another local user could take first. Registered
// on the web context of each page view (a released page's view takes its context along).

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace wm::gui {

// What a request of the page's scheme is answered with: the decompressed file and its content
// type, or 404 for anything that is not a key of the asset table on the page's own host.
struct PageResponse {
    int status = 404;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body = "not found";
};
PageResponse page_response(std::string_view uri, std::string_view path);

// Main thread. Registers the scheme's handler and its security flags on a page view's context,
// before the view loads anything.
void register_page_scheme(WebKitWebContext* context);

}  // namespace wm::gui
