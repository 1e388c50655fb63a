#include "gui/shell/host_bridge.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace wm::gui {

const std::string_view kBridgeScript = R"JS((function () {
  if (window.wrenmooreHost) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.wrenmoore;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject("The application host is not available.");
    const message = { cmd: String(cmd), args: args === undefined ? {} : args };
    return handler.postMessage(message).then(function (reply) {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }
  Object.defineProperty(window, "wrenmooreHost", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
  });
})();
)JS";

const std::array<std::string_view, 27> kOwnCommands{"acknowledge_update_check",
                                                    "add_block",
                                                    "add_schedule",
                                                    "app_env",
                                                    "check_for_update",
                                                    "delete_block",
                                                    "delete_schedule",
                                                    "dismiss_update",
                                                    "get_break_challenge",
                                                    "get_status",
                                                    "get_update_info",
                                                    "get_usage_stats",
                                                    "install_service",
                                                    "list_blocks",
                                                    "list_schedules",
                                                    "open_url",
                                                    "set_password",
                                                    "set_settings",
                                                    "set_update_check_enabled",
                                                    "start_block",
                                                    "start_pomodoro",
                                                    "stop_pomodoro",
                                                    "take_break",
                                                    "uninstall_service",
                                                    "unlock",
                                                    "update_block",
                                                    "update_schedule"};

bool is_own_command(std::string_view name) {
    return std::find(kOwnCommands.begin(), kOwnCommands.end(), name) != kOwnCommands.end();
}

bool origin_allowed(std::string_view uri) {
    constexpr std::string_view kPrefix = "http://localhost:";
    if (!uri.starts_with(kPrefix)) return false;
    std::string_view rest = uri.substr(kPrefix.size());
    size_t end = rest.find_first_of("/?#");
    std::string_view port = rest.substr(0, end);
    if (port.empty() || port.size() > 5) return false;
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<BridgeCall> read_bridge_call(std::string_view message_json) {
    json::Value doc;
    try {
        doc = json::parse(message_json);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    BridgeCall call;
    bool have_cmd = false;
    call.args_json = "{}";
    for (const json::Member& m : doc.members) {
        if (m.key == "cmd") {
            if (!m.value.is_string()) return std::nullopt;
            call.cmd = m.value.text;
            have_cmd = true;
        } else if (m.key == "args") {
            call.args_json.assign(message_json.substr(m.value.begin, m.value.end - m.value.begin));
        }
    }
    if (!have_cmd) return std::nullopt;
    return call;
}

std::optional<std::string> admission_refusal(std::string_view window_label,
                                             std::string_view page_uri, std::string_view cmd) {
    if (!is_own_command(cmd)) return "Unknown command " + std::string(cmd) + ".";
    if (window_label != kMainWindowLabel || !origin_allowed(page_uri))
        return "Command " + std::string(cmd) + " is not allowed from this page.";
    return std::nullopt;
}

std::string envelope_ok(std::string_view value_json) {
    std::string out = "{\"ok\":true,\"value\":";
    out += value_json;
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

}  // namespace wm::gui
