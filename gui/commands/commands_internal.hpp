#pragma once
// The command bodies behind the dispatcher.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gui/commands/commands.hpp"
#include "gui/commands/commands_args.hpp"

namespace wm::gui {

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
    // Served at once on the calling thread.
    GetUpdateInfo,
    SetUpdateCheckEnabled,
    AcknowledgeUpdateCheck,
    DismissUpdate,
    AppEnv,
    OpenUrl,
};

std::optional<CommandId> find_command(std::string_view name);
bool runs_at_once(CommandId id);

// The commands that talk to the daemon or wait for the shell's blocking work. Argument errors
// are thrown as Refused.
asio::awaitable<CommandReply> run_async_command(const CommandContext& ctx, CommandId id,
                                                const CommandArgs& args);

// The local commands.
CommandReply run_local_command(const CommandContext& ctx, CommandId id, const CommandArgs& args);

}  // namespace wm::gui
