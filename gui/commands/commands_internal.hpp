#pragma once
// The command bodies behind the dispatcher.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "gui/commands/commands.hpp"
#include "gui/commands/commands_args.hpp"

namespace wm::gui {

// The entry of command_table named exactly `name`, or null.
const CommandEntry* find_command(std::string_view name);

// The commands that talk to the daemon or wait for the shell's blocking work. Argument errors
// are thrown as Refused.
asio::awaitable<CommandReply> run_async_command(const CommandContext& ctx, CommandId id,
                                                const CommandArgs& args);

// The local commands.
CommandReply run_local_command(const CommandContext& ctx, CommandId id, const CommandArgs& args);

}  // namespace wm::gui
