#pragma once
// The page's named commands: the one entry of the web view's command bridge.
//
// Wiring: `Shell::setup_app` builds the dispatcher and `Shell::invoke` answers the bridge's
// calls with it (`gui/shell/shell.cpp`); `gui/tools/command_main.cpp` runs one command from
// a shell.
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
#include <cstdint>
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

enum class CommandId : uint8_t {
    ListBlocks,
    AddBlock,
    UpdateBlock,
    DeleteBlock,
    StartBlock,
    ListSchedules,
    AddSchedule,
    UpdateSchedule,
    DeleteSchedule,
    GetStatus,
    TakeBreak,
    GetBreakChallenge,
    SetPassword,
    Unlock,
    SetSettings,
    GetUsageStats,
    StartPomodoro,
    StopPomodoro,
    InstallService,
    UninstallService,
    CheckForUpdate,
    GetUpdateInfo,
    SetUpdateCheckEnabled,
    AcknowledgeUpdateCheck,
    DismissUpdate,
    AppEnv,
    OpenUrl,
};

// Each command once: the page's name for it, its id, and whether it is served at once on the
// calling thread (the quick local ones) instead of on the runtime.
struct CommandEntry {
    std::string_view name;
    CommandId id;
    bool at_once = false;
};

inline constexpr bool kAtOnce = true;

inline constexpr CommandEntry command_table[] = {
    {"list_blocks", CommandId::ListBlocks},
    {"add_block", CommandId::AddBlock},
    {"update_block", CommandId::UpdateBlock},
    {"delete_block", CommandId::DeleteBlock},
    {"start_block", CommandId::StartBlock},
    {"list_schedules", CommandId::ListSchedules},
    {"add_schedule", CommandId::AddSchedule},
    {"update_schedule", CommandId::UpdateSchedule},
    {"delete_schedule", CommandId::DeleteSchedule},
    {"get_status", CommandId::GetStatus},
    {"take_break", CommandId::TakeBreak},
    {"get_break_challenge", CommandId::GetBreakChallenge},
    {"set_password", CommandId::SetPassword},
    {"unlock", CommandId::Unlock},
    {"set_settings", CommandId::SetSettings},
    {"get_usage_stats", CommandId::GetUsageStats},
    {"start_pomodoro", CommandId::StartPomodoro},
    {"stop_pomodoro", CommandId::StopPomodoro},
    {"install_service", CommandId::InstallService},
    {"uninstall_service", CommandId::UninstallService},
    {"check_for_update", CommandId::CheckForUpdate},
    {"get_update_info", CommandId::GetUpdateInfo, kAtOnce},
    {"set_update_check_enabled", CommandId::SetUpdateCheckEnabled, kAtOnce},
    {"acknowledge_update_check", CommandId::AcknowledgeUpdateCheck, kAtOnce},
    {"dismiss_update", CommandId::DismissUpdate, kAtOnce},
    {"app_env", CommandId::AppEnv, kAtOnce},
    {"open_url", CommandId::OpenUrl, kAtOnce},
};

// The names of command_table, in its order.
inline constexpr auto command_names = [] {
    std::array<std::string_view, std::size(command_table)> names{};
    for (size_t k = 0; k < names.size(); ++k)
        names[k] = command_table[k].name;
    return names;
}();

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
