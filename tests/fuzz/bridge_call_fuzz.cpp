// Feeds arbitrary bytes to the reader of the page's posted calls and to the admission check
// that follows it, and checks the envelopes a page gets back. An input is
// LABEL \0 TOP_FRAME_URI \0 MESSAGE; without two NUL bytes it is the message alone, posted from
// the top frame of window "main" on the page's own origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "gui/shell/host_bridge.hpp"

namespace {

using namespace wm;
using namespace wm::gui;

void require(bool condition) {
    if (!condition) std::abort();
}

json::Value parsed(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::SyntaxError&) {
        std::abort();
    }
}

// The page's promise gets exactly the text, whatever it holds.
void check_error_envelope(const std::string& message) {
    const json::Value doc = parsed(envelope_error(message));
    require(doc.is_object() && doc.members.size() == 2);
    require(doc.members[0].key == "ok" && doc.members[1].key == "error");
    if (is_valid_utf8(message)) require(doc.members[1].value.text == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view label = kMainWindowLabel;
    std::string own_page = page_uri("/index.html");
    std::string_view uri = own_page;
    std::string_view message = bytes;
    const size_t first = bytes.find('\0');
    const size_t second = first == std::string_view::npos ? first : bytes.find('\0', first + 1);
    if (second != std::string_view::npos) {
        label = bytes.substr(0, first);
        uri = bytes.substr(first + 1, second - first - 1);
        message = bytes.substr(second + 1);
    }

    // The origin is the page's own exactly: the scheme and host, then nothing or a path,
    // query or fragment.
    const bool own_origin = on_page_origin(uri);
    if (own_origin) {
        require(uri.starts_with(kPageOrigin));
        require(uri.size() == kPageOrigin.size() ||
                std::string_view("/?#").find(uri[kPageOrigin.size()]) != std::string_view::npos);
    }

    const std::optional<BridgeCall> call = read_bridge_call(message);
    if (!call) return 0;
    // The arguments are the posted value's own bytes: JSON that reads back, and an envelope
    // around them reads too.
    parsed(call->args_json);
    parsed(envelope_ok(call->args_json));

    const std::optional<std::string> refusal = admission_refusal(label, uri, call->cmd);
    const bool admitted = is_allowed_command(call->cmd) && label == kMainWindowLabel && own_origin;
    require(admitted == !refusal.has_value());
    if (refusal) check_error_envelope(*refusal);
    check_error_envelope(call->cmd);
    return 0;
}
