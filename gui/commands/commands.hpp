#pragma once
// The page's named commands: the one entry of the web view's command bridge.
//
// Wiring (the shell's message handler):
//
//     wm::gui::CommandDispatcher commands({runtime.get_executor(), blocking_pool, *store, shell});
//     // on each page call, on the GTK main thread:
//     if (!commands.invoke(name, args_json, [reply_to](wm::gui::CommandReply r) {
//             post_to_main_loop(reply_to, std::move(r));  // any thread may call this
//         }))
//         reject_with_command_not_found(...);
//
// `invoke` returns false for a name that is not one of the 27 commands (compared exactly, case
// included) and then never calls `respond`. Otherwise `respond` is called exactly once (a
// responder that throws loses that answer and nothing else):
// - at once, on the calling thread, for the quick local commands (get_update_info,
//   set_update_check_enabled, acknowledge_update_check, dismiss_update, app_env, open_url);
// - later, from a thread of the runtime, for every other command: they run as detached
//   coroutines on `executor` (the daemon exchange, each on a connection of its own) or hop to
//   `blocking_pool` (install_service, uninstall_service, check_for_update). `invoke` never waits.
// A reply is CommandReply::success(compact JSON) or CommandReply::failure(the message the page
// shows unchanged: an argument error, the daemon's refusal, a connection text, ...).
//
// Arguments: `args_json` is the page's argument object (camelCase keys); text that is not a JSON
// object counts as an object without keys. Everything the context refers to must outlive every
// command started: stop and join the runtime before destroying them.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/commands/client.hpp"
#include "gui/commands/shell_actions.hpp"
#include "gui/commands/update_store.hpp"

namespace wm::gui {

// What the commands need.
struct CommandContext {
    asio::any_io_executor executor;    // the asynchronous runtime (its worker threads)
    asio::thread_pool& blocking_pool;  // blocking work: the shell's installer and release fetch
    Store& update_store;               // the release-check state
    ShellActions& shell;
    std::string socket_path = std::string(kDaemonSocketPath);
    std::optional<std::chrono::milliseconds> request_deadline{};  // each request's own if unset
};

// clang-format off
inline constexpr std::array<std::string_view, 27> command_names{
    "list_blocks",     "add_block",         "update_block",             "delete_block",
    "start_block",     "list_schedules",    "add_schedule",             "update_schedule",
    "delete_schedule", "get_status",        "take_break",               "get_break_challenge",
    "set_password",    "unlock",            "set_settings",             "get_usage_stats",
    "start_pomodoro",  "stop_pomodoro",     "install_service",          "uninstall_service",
    "check_for_update", "get_update_info",  "set_update_check_enabled", "acknowledge_update_check",
    "dismiss_update",  "app_env",           "open_url"};
// clang-format on

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandContext context) : context_(std::move(context)) {}
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    bool invoke(std::string_view name, std::string_view args_json,
                std::function<void(CommandReply)> respond);

    const CommandContext& context() const { return context_; }

  private:
    CommandContext context_;
};

}  // namespace wm::gui
