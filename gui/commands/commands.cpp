#include "gui/commands/commands.hpp"

#include <asio/co_spawn.hpp>
#include <atomic>
#include <exception>
#include <memory>

#include "gui/commands/commands_internal.hpp"

namespace wm::gui {

const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& entry : command_table)
        if (entry.name == name) return &entry;
    return nullptr;
}

namespace {

// The page's answer: given at most once, from whatever thread gives it. A responder that throws
// (its page has gone away, say) loses that one answer and nothing else: the failure never
// reaches the runtime's threads or the dispatcher's caller.
class Settle {
  public:
    explicit Settle(std::function<void(CommandReply)> respond)
        : respond_(std::move(respond)), done_(std::make_shared<std::atomic<bool>>(false)) {}

    void operator()(CommandReply reply) const {
        if (done_->exchange(true)) return;
        try {
            respond_(std::move(reply));
        } catch (...) {
        }
    }

  private:
    std::function<void(CommandReply)> respond_;
    std::shared_ptr<std::atomic<bool>> done_;
};

std::string exception_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "The command failed.";
}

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
    } catch (const Refused& e) {
        reply = CommandReply::failure(e.message);
    }
    co_return reply;
}

}  // namespace

bool CommandDispatcher::invoke(std::string_view name, std::string_view args_json,
                               std::function<void(CommandReply)> respond) {
    const CommandEntry* command = find_command(name);
    if (!command) return false;
    const Settle settle(std::move(respond));

    if (command->at_once) {
        const CommandArgs args(name, args_json);
        CommandReply reply;
        try {
            reply = run_local_command(context_, command->id, args);
        } catch (const Refused& e) {
            reply = CommandReply::failure(e.message);
        } catch (const std::exception& e) {
            reply = CommandReply::failure(e.what());
        }
        settle(std::move(reply));
        return true;
    }

    auto call = std::make_shared<AsyncCall>(
        AsyncCall{&context_, command->id, std::string(name), std::string(args_json)});
    // Whatever escapes the command still answers the page.
    auto done = [settle](std::exception_ptr failure, CommandReply reply) {
        settle(failure ? CommandReply::failure(exception_text(failure)) : std::move(reply));
    };
    asio::co_spawn(context_.executor, run_call(std::move(call)), std::move(done));
    return true;
}

}  // namespace wm::gui
