#include "gui/commands/commands.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>

#include "gui/commands/commands_internal.hpp"

namespace wm::gui {

std::optional<CommandId> find_command(std::string_view name) {
    for (size_t k = 0; k < command_names.size(); ++k)
        if (command_names[k] == name) return static_cast<CommandId>(k);
    return std::nullopt;
}

bool runs_at_once(CommandId id) {
    return id >= CommandId::GetUpdateInfo;
}

namespace {

// One page call on the runtime: the arguments are decoded inside the task, before anything is
// sent. The call owns its name and arguments for as long as it runs.
struct AsyncCall {
    const CommandContext* ctx;
    CommandId id;
    std::string name;
    std::string args_json;
};

asio::awaitable<CommandReply> run_call(std::shared_ptr<AsyncCall> call) {
    const CommandArgs args(call->name, call->args_json);
    CommandReply reply;
    try {
        reply = co_await run_async_command(*call->ctx, call->id, args);
    } catch (const ArgumentError& e) {
        reply = CommandReply::failure(e.message);
    }
    co_return reply;
}

}  // namespace

bool CommandDispatcher::invoke(std::string_view name, std::string_view args_json,
                               std::function<void(CommandReply)> respond) {
    const std::optional<CommandId> id = find_command(name);
    if (!id) return false;

    if (runs_at_once(*id)) {
        const CommandArgs args(name, args_json);
        CommandReply reply;
        try {
            reply = run_local_command(context_, *id, args);
        } catch (const ArgumentError& e) {
            reply = CommandReply::failure(e.message);
        } catch (const std::exception& e) {
            reply = CommandReply::failure(e.what());
        }
        respond(std::move(reply));
        return true;
    }

    auto call = std::make_shared<AsyncCall>(
        AsyncCall{&context_, *id, std::string(name), std::string(args_json)});
    // Whatever escapes the command still answers the page, exactly once.
    auto done = [respond = std::move(respond)](std::exception_ptr failure, CommandReply reply) {
        if (!failure) {
            respond(std::move(reply));
            return;
        }
        std::string message = "command failed";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        respond(CommandReply::failure(std::move(message)));
    };
    asio::co_spawn(context_.executor, run_call(std::move(call)), std::move(done));
    return true;
}

}  // namespace wm::gui
