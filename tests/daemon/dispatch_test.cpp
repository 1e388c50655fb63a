// The dispatcher called directly, for what the socket tests cannot reach cheaply: the unlock
// gate at the edge of a grant, and a save that fails.

#include "daemon/requests/dispatch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stats.hpp"
#include "support/scratch_dir.hpp"

namespace wm {
namespace {

Block block(std::string name) {
    Block b;
    b.name = std::move(name);
    b.domains = {"example.com"};
    return b;
}

Schedule schedule(uint64_t id, uint16_t start_minute) {
    return Schedule{id, "Weekdays", 1, 0x3e, start_minute, 60, true};
}

// A context whose state holds block 1 with schedule 1, an unused block 2, a password, and a scratch
// state directory; requests run on its own io_context.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        State state;
        state.blocks = {block("Work"), block("Spare")};
        state.blocks[0].id = 1;
        state.blocks[1].id = 2;
        state.next_id = 3;
        state.schedules = {schedule(1, 9 * 60)};
        state.next_schedule_id = 2;
        state.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
        ctx_.emplace(io_, pool_, std::string(64, 'k'), std::move(state), Health{});
        ctx_->state_dir = dir_;
    }
    Response send(Request request) {
        auto reply =
            asio::co_spawn(io_, handle_request(*ctx_, std::move(request)), asio::use_future);
        io_.restart();
        io_.run();
        return reply.get();
    }
    uint64_t& unlock_until() { return ctx_->unlock_until.unguarded(); }
    State& state() { return ctx_->state.unguarded(); }

    static std::string error_of(const Response& r) {
        const auto* e = std::get_if<response::Error>(&r);
        return e ? e->message : "<no error>";
    }

    asio::io_context io_;
    asio::thread_pool pool_{1};
    std::optional<DaemonContext> ctx_;
    support::ScratchDir scratch_{"wm-dispatch"};
    std::string dir_ = scratch_.str();
};

// Every configuration change, each valid against the fixture's state.
std::vector<Request> configuration_changes() {
    Block updated = block("Work again");
    updated.id = 1;
    return {request::AddBlock{block("Play")},
            request::UpdateBlock{updated},
            request::DeleteBlock{2},
            request::AddSchedule{schedule(0, 18 * 60)},
            request::UpdateSchedule{schedule(1, 10 * 60)},
            request::DeleteSchedule{1},
            request::SetSettings{Settings{false, false}}};
}

TEST_F(Dispatch, ConfigurationChangesWaitBehindTheGateUntilTheLastSecondOfTheGrant) {
    for (const Request& change : configuration_changes()) {
        SCOPED_TRACE(method_name(change));
        const State before = state();
        // A grant that ended a second ago.
        unlock_until() = now_unix() - 1;
        EXPECT_EQ(error_of(send(change)), kLockedMessage);
        EXPECT_EQ(state(), before);
        // A grant whose last second is still to come.
        unlock_until() = now_unix() + 60;
        const Response reply = send(change);
        EXPECT_FALSE(std::holds_alternative<response::Error>(reply)) << error_of(reply);
        state() = before;
    }
    // Reading needs no grant.
    unlock_until() = 0;
    EXPECT_TRUE(std::holds_alternative<response::Blocks>(send(request::ListBlocks{})));
    EXPECT_TRUE(std::holds_alternative<response::Schedules>(send(request::ListSchedules{})));
}

TEST_F(Dispatch, AFailedSaveUndoesTheChangeAndSaysWhy) {
    unlock_until() = now_unix() + 60;
    ctx_->state_dir = dir_ + "/missing";
    for (const Request& change : configuration_changes()) {
        SCOPED_TRACE(method_name(change));
        const State before = state();
        EXPECT_TRUE(error_of(send(change)).starts_with("save failed: "));
        EXPECT_EQ(state(), before);
    }
}

}  // namespace
}  // namespace wm
