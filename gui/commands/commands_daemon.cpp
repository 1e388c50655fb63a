// The commands that forward one request to the daemon, and the three whose bodies are the
// shell's blocking work. Every forwarding command maps its outcome by one rule: a failed
// exchange gives its text, the accepted variant the command's result, `error{message}` the
// message, any other variant "unexpected response: {rendering}".

#include <variant>

#include "core/validate.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/client.hpp"
#include "gui/commands/commands_internal.hpp"
#include "gui/commands/commands_runtime.hpp"
#include "gui/commands/gui_json.hpp"
#include "gui/commands/render.hpp"

namespace wm::gui {

namespace {

// The result JSON of the accepted reply; `size` is the reply's length.
using ResultWriter = std::string (*)(const Response&, size_t size);

// The JSON text `null` is the result of commands that have nothing to return but their success.
std::string null_result(const Response&, size_t) {
    return "null";
}
// The new id becomes a bare JSON number, 42 giving `42`. Like the other writers that use std::get,
// this throws if the reply holds another variant, so it may run only after the matching accepts
// test.
std::string added_result(const Response& r, size_t) {
    return std::to_string(std::get<response::Added>(r).id);
}
std::string blocks_result(const Response& r, size_t size) {
    return blocks_json(std::get<response::Blocks>(r).blocks, size);
}
std::string schedules_result(const Response& r, size_t size) {
    return schedules_json(std::get<response::Schedules>(r).schedules, size);
}
std::string challenge_result(const Response& r, size_t) {
    return string_json(std::get<response::BreakChallenge>(r).text);
}
std::string usage_stats_result(const Response& r, size_t size) {
    return usage_stats_json(std::get<response::UsageStats>(r), size);
}

// One forwarded command: what to send, which reply counts as success, and how that reply becomes
// JSON. `accepts` and `write` must agree on the variant, because the writer takes it out without
// testing again.
struct Forward {
    Request request;
    bool (*accepts)(const Response&);
    ResultWriter write;
};

template <class Reply>
bool holds(const Response& r) {
    return std::holds_alternative<Reply>(r);
}

// Reply fixes only the accepts test. The compiler does not tie it to `write`, so a new case in
// build_forward has to name a writer for the same variant.
template <class Reply>
Forward forward(Request request, ResultWriter write) {
    return Forward{std::move(request), holds<Reply>, write};
}

// A block that breaks the shared rules never reaches the daemon.
Block validated(Block block) {
    // validate_block yields a message only for a block that breaks a rule. The throw comes while
    // the request is still being built, so no connection has been opened.
    if (auto message = validate_block(block)) throw Refused{*message};
    return block;
}

// Decodes the arguments (in the order of the command's table) and builds its request.
Forward build_forward(CommandId id, const CommandArgs& a) {
    using namespace request;
    switch (id) {
        case CommandId::ListBlocks:
            return forward<response::Blocks>(ListBlocks{}, blocks_result);
        case CommandId::AddBlock:
            return forward<response::Added>(AddBlock{validated(a.block("block"))}, added_result);
        case CommandId::UpdateBlock:
            return forward<response::Ok>(UpdateBlock{validated(a.block("block"))}, null_result);
        case CommandId::DeleteBlock:
            return forward<response::Ok>(DeleteBlock{a.u64("id")}, null_result);
        case CommandId::StartBlock: {
            // `id` is read in a statement of its own, so a call that lacks both keys is refused
            // for `id`, not for `durationSecs`.
            const uint64_t id_arg = a.u64("id");
            return forward<response::Ok>(StartBlock{id_arg, a.u64("durationSecs")}, null_result);
        }
        case CommandId::ListSchedules:
            return forward<response::Schedules>(ListSchedules{}, schedules_result);
        case CommandId::AddSchedule:
            return forward<response::Added>(AddSchedule{a.schedule("schedule")}, added_result);
        case CommandId::UpdateSchedule:
            return forward<response::Ok>(UpdateSchedule{a.schedule("schedule")}, null_result);
        case CommandId::DeleteSchedule:
            return forward<response::Ok>(DeleteSchedule{a.u64("id")}, null_result);
        case CommandId::TakeBreak: {
            // The fields are filled in reading order, and the first bad argument decides the
            // message. A challenge that is absent or null travels as none, without an error here.
            TakeBreak r;
            r.block_id = a.u64("blockId");
            r.secs = a.u64("secs");
            r.challenge = a.opt_string("challenge");
            return forward<response::Ok>(std::move(r), null_result);
        }
        case CommandId::GetBreakChallenge:
            return forward<response::BreakChallenge>(GetBreakChallenge{a.u64("blockId")},
                                                     challenge_result);
        case CommandId::SetPassword: {
            // Either password may be absent or null and then goes out as none; nothing on this
            // side demands one of them.
            SetPassword r;
            r.old_password = a.opt_string("old");
            r.new_password = a.opt_string("new");
            return forward<response::Ok>(std::move(r), null_result);
        }
        case CommandId::Unlock:
            return forward<response::Ok>(Unlock{a.string("password")}, null_result);
        case CommandId::SetSettings:
            return forward<response::Ok>(SetSettings{a.settings("settings")}, null_result);
        case CommandId::GetUsageStats:
            return forward<response::UsageStats>(GetUsageStats{}, usage_stats_result);
        case CommandId::StartPomodoro: {
            StartPomodoro r;
            r.block_id = a.u64("blockId");
            r.focus_secs = a.u64("focusSecs");
            r.break_secs = a.u64("breakSecs");
            r.cycles = a.u32("cycles");
            return forward<response::Ok>(std::move(r), null_result);
        }
        case CommandId::StopPomodoro:
            return forward<response::Ok>(StopPomodoro{}, null_result);
        default:
            break;
    }
    // Reached for ids without a case above: get_status, the three shell commands and those served
    // at once. run_async_command takes the first two kinds before it calls build_forward, so this
    // guards against a command added to the table but not here.
    throw Refused{"command `" + std::string(a.command()) + "` sends no request"};
}

CommandReply map_outcome(const RequestResult& result, const Forward& f) {
    // This test has to come first, since the response is empty after a failed exchange and must
    // not be dereferenced.
    if (!result.ok()) return CommandReply::failure(result.error);
    const Response& reply = *result.response;
    // The accepted variant is tested before the writer runs, which is what makes the writer's
    // std::get valid. The reply's length goes along as a size hint.
    if (f.accepts(reply)) return CommandReply::success(f.write(reply, result.reply_bytes));
    if (const auto* e = std::get_if<response::Error>(&reply))
        return CommandReply::failure(e->message);
    return CommandReply::failure(unexpected_response_text(reply));
}

// `get_status`: the reply with the verdict on the daemon's version, from an AppEnv read now.
CommandReply status_outcome(const RequestResult& result) {
    // Follows the same order as map_outcome but cannot use a Forward: a ResultWriter sees only the
    // reply and its length, while this result also needs the verdict worked out from the local
    // environment.
    if (!result.ok()) return CommandReply::failure(result.error);
    const Response& reply = *result.response;
    if (const auto* e = std::get_if<response::Error>(&reply))
        return CommandReply::failure(e->message);
    const auto* status = std::get_if<response::Status>(&reply);
    if (!status) return CommandReply::failure(unexpected_response_text(reply));
    const AppEnv env = app_env();
    const UpdateVerdict verdict =
        decide_update_verdict(status->health.daemon_version, status->health.install_kind, env);
    return CommandReply::success(gui_status_json(*status, verdict, result.reply_bytes));
}

using ShellBody = CommandReply (ShellActions::*)();

// Null means that the command is not one of the shell's, which run_async_command uses as its test
// for going on to the daemon.
ShellBody shell_body(CommandId id) {
    switch (id) {
        case CommandId::InstallService:
            return &ShellActions::install_service;
        case CommandId::UninstallService:
            return &ShellActions::uninstall_service;
        case CommandId::CheckForUpdate:
            return &ShellActions::check_for_update;
        default:
            return nullptr;
    }
}

}  // namespace

asio::awaitable<CommandReply> run_async_command(const CommandContext& ctx, CommandId id,
                                                const CommandArgs& args) {
    // These commands read no arguments, so whatever the page sent with them is ignored.
    if (const ShellBody body = shell_body(id)) {
        ShellActions* shell = &ctx.shell;
        // The lambda holds a plain pointer to the shell actions, so that object must live until
        // the pool has finished the work. Running it on the pool keeps a long installer or
        // download from occupying a runtime thread.
        auto work = [shell, body] { return (shell->*body)(); };
        CommandReply reply = co_await run_on_pool(ctx.blocking_pool, work);
        co_return reply;
    }
    if (id == CommandId::GetStatus) {
        Request status_request = request::GetStatus{};
        // This only creates the coroutine; connecting starts at the co_await below. The socket
        // path and the deadline come from the context, and an unset deadline leaves the choice to
        // the request.
        auto exchange = request(std::move(status_request), ctx.socket_path, ctx.request_deadline);
        const RequestResult result = co_await std::move(exchange);
        co_return status_outcome(result);
    }
    // A Refused thrown here leaves the coroutine before any exchange exists, and run_call turns it
    // into the failure reply.
    Forward f = build_forward(id, args);
    // Only the request is moved out of `f`. Its two function pointers stay usable, and map_outcome
    // needs them once the reply is in.
    auto exchange = request(std::move(f.request), ctx.socket_path, ctx.request_deadline);
    const RequestResult result = co_await std::move(exchange);
    co_return map_outcome(result, f);
}

}  // namespace wm::gui
