#pragma once
// The page's command bridge: the script the host injects into the page, the reading of one
// posted call, the admission of calls (window "main", pages of http://localhost on any port,
// the application's own commands only), and the envelope the page's promise is settled from.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wm::gui {

// The name of the script message handler the injected script posts to.
inline constexpr std::string_view kBridgeHandler = "wrenmoore";
inline constexpr std::string_view kMainWindowLabel = "main";

// Defines window.wrenmooreHost.invoke(cmd, args): posts {cmd, args} to the handler and returns
// a promise settled from the host's envelope (resolved with `value`, rejected with the plain
// `error` string).
extern const std::string_view kBridgeScript;

// The commands a page may call.
extern const std::array<std::string_view, 27> kOwnCommands;
bool is_own_command(std::string_view name);

// Whether an address's origin falls under http://localhost:* (scheme http, host localhost,
// an explicit port).
bool origin_allowed(std::string_view page_uri);

struct BridgeCall {
    std::string cmd;
    std::string args_json;  // "{}" when the page passed none
};

// Reads the JSON form of a posted message. None when it is not an object with a string `cmd`.
std::optional<BridgeCall> read_bridge_call(std::string_view message_json);

// Why a call is refused before it reaches the command layer; none when it is admitted.
std::optional<std::string> admission_refusal(std::string_view window_label,
                                             std::string_view page_uri, std::string_view cmd);

std::string envelope_ok(std::string_view value_json);
std::string envelope_error(std::string_view message);

}  // namespace wm::gui
