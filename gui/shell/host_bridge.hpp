#pragma once
// The page's command bridge: the admission of calls (the application's own commands, from the top
// frame of window "main" showing the page of the application's own URI scheme), the reading of
// one posted call, and the envelope the page's promise resolves to. The page posts
//     window.webkit.messageHandlers.wrenmoore.postMessage({cmd: NAME, args: ARGS})
// and gets {"ok": true, "value": RESULT} or {"ok": false, "error": "TEXT"}.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wm::gui {

// The name of the script message handler (with replies) the page posts to.
inline constexpr std::string_view kBridgeHandler = "wrenmoore";
inline constexpr std::string_view kMainWindowLabel = "main";

// The build-time permission table: the commands window "main" may call, which are the command
// layer's table (command_table). Nothing else is callable.
extern const std::span<const std::string_view> kAllowedCommands;
bool is_allowed_command(std::string_view name);

// The page's origin: the embedded files are served under a URI scheme of the application's own
// (see host_scheme.hpp), on one host, with no socket for anyone else to listen on first.
inline constexpr std::string_view kPageScheme = "wrenmoore";
inline constexpr std::string_view kPageOrigin = "wrenmoore://app";

// The address of an embedded file, e.g. wrenmoore://app/index.html for "/index.html".
std::string page_uri(std::string_view path);

// Whether `uri` lies on the page's origin exactly (no other scheme, host spelling, port or user
// part).
bool on_page_origin(std::string_view uri);

// Why a call is refused before it reaches the command layer; none when it is admitted.
// `top_frame_uri` is the address of the window's top frame.
std::optional<std::string> admission_refusal(std::string_view window_label,
                                             std::string_view top_frame_uri, std::string_view cmd);

struct BridgeCall {
    std::string cmd;
    std::string args_json;  // "{}" when the page passed none
};

// Reads the JSON form of a posted message. None when it is not an object with a string `cmd`.
std::optional<BridgeCall> read_bridge_call(std::string_view message_json);

std::string envelope_ok(std::string_view value_json);
std::string envelope_error(std::string_view message);

// Injected into every frame at document start: a frame other than the top one loses its road to
// the handler, so only the top frame can post. (Frames of other origins never load at all: the
// window refuses every navigation off its page's origin.)
extern const std::string_view kSubframeGuardScript;

}  // namespace wm::gui
