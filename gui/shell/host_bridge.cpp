/*
 * Decides which posted calls may go on to the command layer and builds the JSON text for both
 * directions of the bridge. A posted message becomes a command name plus raw argument text, and
 * admission then weighs that name with the window label and the top frame's address. The result or
 * failure text ends up in one of two envelopes. The functions share no mutable state.
 */
#include "gui/shell/host_bridge.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "gui/commands/commands.hpp"

namespace wm::gui {

const std::span<const std::string_view> kAllowedCommands{command_names};

bool is_allowed_command(std::string_view name) {
    return std::find(kAllowedCommands.begin(), kAllowedCommands.end(), name) !=
           kAllowedCommands.end();
}

std::string page_uri(std::string_view path) {
    return std::string(kPageOrigin) + std::string(path);
}

bool on_page_origin(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    // The origin must end here: "wrenmoore://application/" and "wrenmoore://app:1/" are other
    // hosts, and "wrenmoore://app@elsewhere/" names another host with a user part.
    const std::string_view rest = uri.substr(kPageOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> admission_refusal(std::string_view window_label,
                                             std::string_view top_frame_uri, std::string_view cmd) {
    // Checked first, so an unknown name gets this message whatever the window or page.
    if (!is_allowed_command(cmd)) return "Unknown command " + std::string(cmd) + ".";
    if (window_label != kMainWindowLabel || !on_page_origin(top_frame_uri))
        return "Command " + std::string(cmd) + " is not allowed from this page.";
    return std::nullopt;
}

std::optional<BridgeCall> read_bridge_call(std::string_view message_json) {
    json::Value doc;
    try {
        doc = json::parse(message_json);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    BridgeCall call{{}, "{}"};
    bool have_cmd = false;
    for (const json::Member& m : doc.members) {
        if (m.key == "cmd") {
            if (!m.value.is_string()) return std::nullopt;
            call.cmd = m.value.text;
            have_cmd = true;
        } else if (m.key == "args") {
            // Copies the argument's source text by its offsets, without writing it anew: in
            // {"cmd":"x","args":[1]} the value spans 18 to 21, giving "[1]".
            call.args_json.assign(message_json.substr(m.value.begin, m.value.end - m.value.begin));
        }
    }
    if (!have_cmd) return std::nullopt;
    return call;
}

std::string envelope_ok(std::string_view value_json) {
    std::string out = "{\"ok\":true,\"value\":";
    // Inserted unescaped, so it must already be valid JSON; an empty result becomes null, since
    // nothing after the colon would not parse.
    out += value_json.empty() ? "null" : value_json;
    out += '}';
    return out;
}

std::string envelope_error(std::string_view message) {
    json::Writer w;
    w.begin_object();
    w.field_bool("ok", false);
    w.field_string("error", message);
    w.end_object();
    return w.take();
}

// window.webkit itself cannot be hidden (it is a read-only, non-configurable property), but the
// accessor of its messageHandlers lives on a prototype of the frame's own realm and can go.
const std::string_view kSubframeGuardScript = R"JS((function () {
  if (window === window.top || !window.webkit) return;
  delete Object.getPrototypeOf(window.webkit).messageHandlers;
})();
)JS";

}  // namespace wm::gui
