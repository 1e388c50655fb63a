// Configuration branches: blocks, schedules and settings, behind the unlock gate. They change
// only the state; nothing on the running system.

#include "core/allowance.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"
#include "daemon/requests/dispatch.hpp"

namespace wm {

namespace {

std::string no_block(uint64_t id) {
    return "no block with id " + std::to_string(id);
}

// Compares with the ids of the blocks copied into the active entries, so it works without looking
// at the saved blocks. The update and delete branches use it to refuse changes to a running block.
bool block_is_active(const State& state, uint64_t id) {
    for (const auto& a : state.active)
        if (a.block.id == id) return true;
    return false;
}

// Two schedules are the same when block, days, start and length all match; id and name don't
// count, so renaming a copy doesn't make it different. Day masks must be equal, so windows that
// merely overlap are not the same.
bool same_window(const Schedule& a, const Schedule& b) {
    return a.block_id == b.block_id && a.days == b.days && a.start_minute == b.start_minute &&
           a.duration_minutes == b.duration_minutes;
}

// The prelude of every configuration change: the state lock, then the unlock gate. `change`
// runs under the lock once the gate lets it through, and gives the reply. It is taken by
// reference and stays the caller's (a class-type argument by value to a coroutine is destroyed
// twice by g++ 12).
template <class Change>
asio::awaitable<Response> change_configuration(DaemonContext& ctx, Change&& change) {
    // Held until the coroutine ends, so the gate, the checks, the change and the save form one
    // step that no other holder of the state lock can come between.
    auto state = co_await ctx.state.lock();
    // Takes the unlock_until lock while the state lock is held. Keep this order in new code, as
    // the opposite one could deadlock.
    std::optional<Response> locked = co_await require_unlocked(ctx, *state);
    if (locked) co_return std::move(*locked);
    // The change is a plain call that can't suspend. The lambdas capture the request by reference,
    // which works because the handler's frame waits for this coroutine to finish.
    co_return change(*state);
}

}  // namespace

// Gives the first rule broken, or nothing when the schedule is acceptable. It looks at the
// schedule alone; whether its block exists and whether it is a duplicate are checked by the
// callers.
std::optional<std::string> validate_schedule(const Schedule& s) {
    // A name made only of white space counts as empty.
    if (trim_white_space(s.name).empty()) return "schedule name cannot be empty";
    if (s.days == 0) return "at least one weekday must be selected";
    // The weekdays take the low seven bits, so the eighth must be clear.
    if (s.days & 0x80) return "days bitmask has unknown bits set";
    if (s.start_minute > 1439) return "start_minute must be 0..1440";
    if (s.duration_minutes == 0) return "duration_minutes must be >= 1";
    // Ending exactly at midnight is allowed: start 1380 with 60 minutes gives 1440 and passes,
    // with 61 minutes it is refused.
    if (uint32_t{s.start_minute} + s.duration_minutes > 1440)
        return "schedule cannot span midnight; split into two schedules instead";
    return std::nullopt;
}

// For a new schedule, which has no id of its own yet, so every saved one is compared.
bool identical_schedule_exists(const std::vector<Schedule>& saved, const Schedule& candidate) {
    for (const auto& s : saved)
        if (same_window(s, candidate)) return true;
    return false;
}

// Skips the saved schedule with the candidate's own id; otherwise saving a schedule with an
// unchanged window would be refused as a duplicate of itself.
bool identical_other_schedule_exists(const std::vector<Schedule>& saved,
                                     const Schedule& candidate) {
    for (const auto& s : saved)
        if (s.id != candidate.id && same_window(s, candidate)) return true;
    return false;
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::AddBlock r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        Block block = std::move(r.block);
        // Both checks run on the local block before the state is touched, so a refusal needs no
        // undo.
        if (auto refused = validate_block(block)) return error_response(*refused);
        if (auto refused = normalize_block_allowance(block)) return error_response(*refused);

        // Kept for the undo and for the reply, since the block is moved away below. With next_id 7
        // the block gets id 7, the counter becomes 8 and the reply carries 7; a failed save sets
        // the counter back to 7. An id sent by the client is overwritten.
        const uint64_t old_next_id = state.next_id;
        block.id = state.next_id++;
        state.blocks.push_back(std::move(block));
        if (auto failed = save_or_undo(ctx, state, [&] {
                state.blocks.pop_back();
                state.next_id = old_next_id;
            }))
            return *failed;
        return response::Added{old_next_id};
    });
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::UpdateBlock r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        Block block = std::move(r.block);
        // An active entry runs on its own copy of the block, which an edit here would not reach.
        if (block_is_active(state, block.id))
            return error_response("cannot edit a block while it is active");
        if (auto refused = validate_block(block)) return error_response(*refused);
        auto it = std::find_if(state.blocks.begin(), state.blocks.end(),
                               [&](const Block& b) { return b.id == block.id; });
        if (it == state.blocks.end()) return error_response(no_block(block.id));
        if (auto refused = normalize_block_allowance(block)) return error_response(*refused);

        // The block is replaced in its place, so the order of the list is kept. The iterator is
        // still valid in the undo because nothing is added or removed in between.
        Block previous = std::move(*it);
        *it = std::move(block);
        if (auto failed = save_or_undo(ctx, state, [&] { *it = std::move(previous); }))
            return *failed;
        return response::Ok{};
    });
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::DeleteBlock r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        if (block_is_active(state, r.id))
            return error_response("cannot delete a block while it is active");
        // Keeps the rule that a schedule's block exists, which adding and updating a schedule
        // check from the other side.
        for (const auto& s : state.schedules)
            if (s.block_id == r.id)
                return error_response("cannot delete a block referenced by a schedule");

        // Taken before the erase, so the undo brings back the block and its position in the list.
        std::vector<Block> previous = state.blocks;
        const size_t removed =
            std::erase_if(state.blocks, [&](const Block& b) { return b.id == r.id; });
        // Nothing was erased, so the state is unchanged and there is nothing to save or undo.
        if (removed == 0) return error_response(no_block(r.id));
        if (auto failed = save_or_undo(ctx, state, [&] { state.blocks = std::move(previous); }))
            return *failed;
        return response::Ok{};
    });
}

// Reading needs no unlock. The reply gets a copy of the list, made under the lock.
asio::awaitable<Response> handle(DaemonContext& ctx, request::ListBlocks) {
    auto state = co_await ctx.state.lock();
    co_return response::Blocks{state->blocks};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::AddSchedule r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        Schedule schedule = std::move(r.schedule);
        // The block must exist before the schedule's own fields are looked at, so an unknown block
        // is the first error reported.
        if (!find_block(state, schedule.block_id))
            return error_response(no_block(schedule.block_id));
        if (auto refused = validate_schedule(schedule)) return error_response(*refused);
        if (identical_schedule_exists(state.schedules, schedule))
            return error_response("an identical schedule already exists");

        // Same scheme as for blocks, with a counter of its own: a failed save removes the schedule
        // and gives its id back.
        const uint64_t old_next = state.next_schedule_id;
        schedule.id = state.next_schedule_id++;
        state.schedules.push_back(std::move(schedule));
        if (auto failed = save_or_undo(ctx, state, [&] {
                state.schedules.pop_back();
                state.next_schedule_id = old_next;
            }))
            return *failed;
        return response::Added{old_next};
    });
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::UpdateSchedule r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        Schedule schedule = std::move(r.schedule);
        if (!find_block(state, schedule.block_id))
            return error_response(no_block(schedule.block_id));
        if (auto refused = validate_schedule(schedule)) return error_response(*refused);
        // Runs before the id is looked up, so an unknown id with a window already in use is
        // reported as a duplicate.
        if (identical_other_schedule_exists(state.schedules, schedule))
            return error_response("an identical schedule already exists");
        auto it = std::find_if(state.schedules.begin(), state.schedules.end(),
                               [&](const Schedule& s) { return s.id == schedule.id; });
        if (it == state.schedules.end())
            return error_response("no schedule with id " + std::to_string(schedule.id));

        // Replaced in place, with the iterator used again by the undo, as in UpdateBlock.
        Schedule previous = std::move(*it);
        *it = std::move(schedule);
        if (auto failed = save_or_undo(ctx, state, [&] { *it = std::move(previous); }))
            return *failed;
        return response::Ok{};
    });
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::DeleteSchedule r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        // The full copy lets the undo restore the order as well.
        std::vector<Schedule> previous = state.schedules;
        const size_t removed =
            std::erase_if(state.schedules, [&](const Schedule& s) { return s.id == r.id; });
        if (removed == 0) return error_response("no schedule with id " + std::to_string(r.id));
        if (auto failed = save_or_undo(ctx, state, [&] { state.schedules = std::move(previous); }))
            return *failed;
        return response::Ok{};
    });
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::ListSchedules) {
    auto state = co_await ctx.state.lock();
    co_return response::Schedules{state->schedules};
}

asio::awaitable<Response> handle(DaemonContext& ctx, request::SetSettings r) {
    co_return co_await change_configuration(ctx, [&](State& state) -> Response {
        // The settings are replaced as a whole, never merged, so the request must carry all of
        // them.
        const Settings previous = state.settings;
        state.settings = r.settings;
        if (auto failed = save_or_undo(ctx, state, [&] { state.settings = previous; }))
            return *failed;
        return response::Ok{};
    });
}

}  // namespace wm
