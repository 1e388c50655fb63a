#include "gui/commands/commands.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "gui/fake_daemon.hpp"

namespace wm::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::ScratchDir;

class FakeShell : public ShellActions {
  public:
    CommandReply install_service() override {
        install_thread = std::this_thread::get_id();
        ++installs;
        return CommandReply::success("null");
    }
    CommandReply uninstall_service() override {
        return CommandReply::failure("Remove the active block first.");
    }
    CommandReply check_for_update() override {
        return CommandReply::failure("Update checks are turned off.");
    }
    void start_update_check_once() override { ++checks_started; }

    std::atomic<int> installs{0};
    std::atomic<int> checks_started{0};
    std::thread::id install_thread;
};

StoreFields store_in(const std::filesystem::path& dir) {
    StoreFields s;
    s.path = (dir / "cfg" / "wrenmoore" / "update-check.json").string();
    s.current = "0.6.1";
    return s;
}

class Commands : public ::testing::Test {
  protected:
    Commands()
        : store_(store_in(dir_.path())),
          work_(asio::make_work_guard(io_)),
          runner_([this] { io_.run(); }),
          dispatcher_({io_.get_executor(), pool_, store_, shell_, socket_path()}) {}
    ~Commands() override {
        work_.reset();
        runner_.join();
        pool_.join();
    }

    std::string socket_path() const { return (dir_.path() / "sock").string(); }

    // One page call: the reply, checking that it comes exactly once.
    CommandReply call(std::string_view name, std::string_view args = "{}") {
        auto count = std::make_shared<std::atomic<int>>(0);
        auto reply = std::make_shared<std::promise<CommandReply>>();
        auto got = reply->get_future();
        const bool handled = dispatcher_.invoke(name, args, [count, reply](CommandReply r) {
            if (++*count == 1) reply->set_value(std::move(r));
        });
        EXPECT_TRUE(handled) << name;
        if (!handled || got.wait_for(20s) != std::future_status::ready)
            return CommandReply::failure("<no reply>");
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(*count, 1) << name;
        return got.get();
    }

    std::string error_of(std::string_view name, std::string_view args) {
        const CommandReply r = call(name, args);
        return r.ok ? "<ok " + r.text + ">" : r.text;
    }
    std::string result_of(std::string_view name, std::string_view args = "{}") {
        const CommandReply r = call(name, args);
        return r.ok ? r.text : "<failed: " + r.text + ">";
    }

    ScratchDir dir_;
    Store store_;
    FakeShell shell_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    asio::thread_pool pool_{1};
    CommandDispatcher dispatcher_;
};

TEST_F(Commands, OnlyTheTableIsHandled) {
    bool called = false;
    for (const char* name : {"List_blocks", "list_blocks ", "", "cancel_block", "status"}) {
        EXPECT_FALSE(dispatcher_.invoke(name, "{}", [&](CommandReply) { called = true; })) << name;
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(command_names.size(), 27u);
}

TEST_F(Commands, ArgumentsAreRefusedBeforeAnythingIsSent) {
    FakeDaemon daemon(socket_path());
    const auto invalid = [](std::string_view key, std::string_view command, std::string_view what) {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: " + std::string(what);
    };
    const auto missing = [&](std::string_view key, std::string_view command) {
        return invalid(
            key, command,
            "command " + std::string(command) + " missing required key " + std::string(key));
    };
    const std::string block = R"("id":0,"name":"Work","domains":["example.com"])";
    struct Case {
        std::string command, args, expected;
    };
    const std::vector<Case> cases = {
        {"take_break", R"({"secs":60})", missing("blockId", "take_break")},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":5})",
         invalid("challenge", "take_break", "invalid type: integer `5`, expected a string")},
        {"start_block", R"({"id":1,"durationSecs":"60"})",
         invalid("durationSecs", "start_block", "invalid type: string \"60\", expected u64")},
        {"start_block", R"({"id":1,"durationSecs":1800.5})",
         invalid("durationSecs", "start_block",
                 "invalid type: floating point `1800.5`, expected u64")},
        {"start_block", R"({"durationSecs":-1})", missing("id", "start_block")},
        {"start_pomodoro", R"({"blockId":1,"focusSecs":60,"breakSecs":60,"cycles":4294967296})",
         invalid("cycles", "start_pomodoro", "invalid value: integer `4294967296`, expected u32")},
        {"delete_block", R"({"id":-1})",
         invalid("id", "delete_block", "invalid value: integer `-1`, expected u64")},
        {"delete_block", R"({"id":1.5})",
         invalid("id", "delete_block", "invalid type: floating point `1.5`, expected u64")},
        {"delete_block", R"({"id":"1"})",
         invalid("id", "delete_block", "invalid type: string \"1\", expected u64")},
        {"delete_block", "[1]", missing("id", "delete_block")},
        {"delete_block", "not json", missing("id", "delete_block")},
        {"unlock", "{}", missing("password", "unlock")},
        {"unlock", R"({"password":null})",
         invalid("password", "unlock", "invalid type: null, expected a string")},
        {"add_block", R"({"block":{"id":0,"name":"W","domains":[]}})",
         invalid("block", "add_block", "missing field `apps`")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[],\"lock\":\"strict\"}}",
         invalid("block", "add_block",
                 "unknown variant `strict`, expected one of `normal`, `password_breaks`, "
                 "`challenge_breaks`")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[{\"kind\":0,\"path\":\"/x\"}]}}",
         invalid("block", "add_block", "invalid type: integer `0`, expected variant identifier")},
        {"add_block", R"({"block":{"id":0,"name":" \t ","domains":["example.com"],"apps":[]}})",
         "name is required"},
        {"add_block", R"({"block":{"id":0,"name":"W","domains":[],"apps":[]}})",
         "a block needs at least one domain or app to block"},
        {"update_block", R"({"block":{"id":0,"name":"","domains":["example.com"],"apps":[]}})",
         "name is required"},
        {"add_schedule",
         R"({"schedule":{"id":0,"name":"S","block_id":0,"days":256,"start_minute":0,"duration_minutes":1,"enabled":true}})",
         invalid("schedule", "add_schedule", "invalid value: integer `256`, expected u8")},
        {"add_schedule",
         R"({"schedule":{"id":0,"name":"S","block_id":0,"days":1,"start_minute":0,"duration_minutes":1}})",
         invalid("schedule", "add_schedule", "missing field `enabled`")},
        {"set_settings", R"({"settings":{"notifications":"no"}})",
         invalid("settings", "set_settings", "invalid type: string \"no\", expected a boolean")},
        {"set_settings", R"({"settings":[true,true,true]})",
         invalid("settings", "set_settings", "invalid length 3, expected 2 elements in sequence")},
        {"set_update_check_enabled", R"({"enabled":"yes"})",
         invalid("enabled", "set_update_check_enabled",
                 "invalid type: string \"yes\", expected a boolean")},
        {"open_url", "{}", missing("url", "open_url")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(error_of(c.command, c.args), c.expected);
    }
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(Commands, RequestsCarryTheDecodedArguments) {
    FakeDaemon daemon(socket_path());
    struct Case {
        std::string command, args, sent;
    };
    const std::vector<Case> cases = {
        {"take_break", R"({"blockId":1,"secs":60})",
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":null})"},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":null})",
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":null})"},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":""})",
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":""})"},
        {"set_password", R"({"new":" pw "})",
         R"({"method":"set_password","old":null,"new":" pw "})"},
        {"set_password", R"({"old":"a","new":null})",
         R"({"method":"set_password","old":"a","new":null})"},
        {"unlock", R"({"password":" x\"y "})", R"({"method":"unlock","password":" x\"y "})"},
        {"set_settings", R"({"settings":{}})",
         R"({"method":"set_settings","settings":{"notifications":true,"instant_breaks":true}})"},
        {"set_settings", R"({"settings":{"notifications":false,"other":1}})",
         R"({"method":"set_settings","settings":{"notifications":false,"instant_breaks":true}})"},
        {"start_pomodoro", R"({"blockId":2,"focusSecs":1500,"breakSecs":300,"cycles":0})",
         R"({"method":"start_pomodoro","block_id":2,"focus_secs":1500,"break_secs":300,"cycles":0})"},
        {"start_block", R"({"id":3,"durationSecs":1800,"extra":true})",
         R"({"method":"start_block","id":3,"duration_secs":1800})"},
        {"stop_pomodoro", "{}", R"({"method":"stop_pomodoro"})"},
        {"delete_schedule", R"({"id":18446744073709551615})",
         R"({"method":"delete_schedule","id":18446744073709551615})"},
        // Normalised by the shared rules; a lenient allowance that is no policy is sent as none.
        {"update_block",
         R"({"block":{"id":5,"name":" W ","domains":["https://Example.COM/x","example.com"],"apps":[{"kind":"basename","name":" steam "}],"allowance":{"kind":"hourly"}}})",
         R"({"method":"update_block","block":{"id":5,"name":" W ","domains":["example.com"],"apps":[{"kind":"basename","name":"steam"}],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"}})"},
        {"update_schedule", R"({"schedule":[1,"Late",5,127,1400,100,false]})",
         R"({"method":"update_schedule","schedule":{"id":1,"name":"Late","block_id":5,"days":127,"start_minute":1400,"duration_minutes":100,"enabled":false}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        daemon.reply(R"({"result":"ok"})");
        EXPECT_EQ(result_of(c.command, c.args), "null");
        EXPECT_EQ(daemon.requests().back(), c.sent);
    }
}

TEST_F(Commands, RepliesMapByOneRule) {
    FakeDaemon daemon(socket_path());
    const std::string valid_block =
        R"({"block":{"id":0,"name":"W","domains":["example.com"],"apps":[],"allowance":7}})";
    struct Case {
        std::string command, args, reply, expected;
    };
    const std::vector<Case> cases = {
        {"add_block", valid_block, R"({"result":"added","id":7})", "7"},
        {"add_block", valid_block, R"({"result":"ok"})", "<failed: unexpected response: Ok>"},
        {"update_block", valid_block, R"({"result":"added","id":7})",
         "<failed: unexpected response: Added { id: 7 }>"},
        {"list_blocks", "{}",
         R"({"result":"blocks","blocks":[[1,"A",["a.com"],[{"kind":"cmdline","contains":"abc"}],60,{"kind":1,"secs":60},"password_breaks"]]})",
         R"([{"id":1,"name":"A","domains":["a.com"],"apps":[{"kind":"cmdline","contains":"abc"}],"allowance_secs_per_day":60,"allowance":{"kind":"per_day","secs":60},"lock":"password_breaks"}])"},
        {"list_blocks", "{}", R"({"result":"error","message":"settings are locked \u2014 unlock"})",
         "<failed: settings are locked \u2014 unlock>"},
        {"list_blocks", "{}", R"({"result":"ok"})", "<failed: unexpected response: Ok>"},
        {"list_schedules", "{}", R"({"result":"schedules","schedules":[]})", "[]"},
        {"add_schedule",
         R"({"schedule":{"id":0,"name":"S","block_id":0,"days":1,"start_minute":1400,"duration_minutes":100,"enabled":true}})",
         R"({"result":"error","message":"schedule cannot span midnight; split into two schedules instead"})",
         "<failed: schedule cannot span midnight; split into two schedules instead>"},
        {"get_break_challenge", R"({"blockId":1})",
         R"({"result":"break_challenge","text":"a\"b\n"})", R"("a\"b\n")"},
        {"get_usage_stats", "{}",
         R"({"result":"usage_stats","totals":{"focus_secs":1,"sessions":2,"app_kills":3,"breaks_refused":4},"sessions":[],"days":[],"current_streak":0,"longest_streak":5})",
         R"({"totals":{"focus_secs":1,"sessions":2,"app_kills":3,"breaks_refused":4},"sessions":[],"days":[],"current_streak":0,"longest_streak":5})"},
        {"stop_pomodoro", "{}", R"({"result":"error","message":"no pomodoro session is running"})",
         "<failed: no pomodoro session is running>"},
        {"delete_block", R"({"id":1})", R"({"result":"added"})",
         "<failed: read: missing field `id`>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.reply);
        daemon.reply(c.reply);
        EXPECT_EQ(result_of(c.command, c.args), c.expected);
    }
    daemon.reply(R"({"result":"status","active":[],"now_unix":1})");
    EXPECT_EQ(
        error_of("stop_pomodoro", "{}").rfind("unexpected response: Status { active: [], ", 0), 0u);
    // The daemon saw the block as the shared rules and the lenient allowance left it.
    EXPECT_EQ(
        daemon.requests().front(),
        R"({"method":"add_block","block":{"id":0,"name":"W","domains":["example.com"],"apps":[],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"}})");
}

TEST_F(Commands, StatusCarriesTheVerdict) {
    FakeDaemon daemon(socket_path());
    daemon.reply(
        R"({"result":"status","active":[],"now_unix":5,"health":{"daemon_version":"0.6.1"}})");
    const std::string same = result_of("get_status");
    EXPECT_EQ(
        same.rfind(
            R"({"active":[],"now_unix":5,"password_set":false,"unlocked":false,"allowance":[],"allowance_used":[],"pomodoro":null,)",
            0),
        0u)
        << same;
    EXPECT_NE(same.find(R"(,"update":{"kind":"up_to_date"}})"), std::string::npos) << same;

    daemon.reply(
        R"({"result":"status","active":[],"now_unix":5,"health":{"daemon_version":" v0.7.0"}})");
    const std::string newer = result_of("get_status");
    EXPECT_NE(newer.find(R"("update":{"kind":"gui_outdated","gui":"0.6.1","daemon":" v0.7.0"}})"),
              std::string::npos)
        << newer;

    daemon.reply(R"({"result":"error","message":"x \"quoted\""})");
    EXPECT_EQ(error_of("get_status", "{}"), "x \"quoted\"");
    daemon.reply(R"({"result":"blocks","blocks":[]})");
    EXPECT_EQ(error_of("get_status", "{}"), "unexpected response: Blocks { blocks: [] }");
    // Closed without a reply.
    EXPECT_EQ(error_of("delete_block", R"({"id":1})"), "read: early eof");
}

TEST_F(Commands, CallsInFlightAreAnsweredIndependently) {
    FakeDaemon daemon(socket_path());
    daemon.reply(R"({"result":"status","active":[],"now_unix":1})");
    daemon.reply(R"({"result":"status","active":[],"now_unix":2})");
    std::promise<std::string> first, second;
    ASSERT_TRUE(
        dispatcher_.invoke("get_status", "{}", [&](CommandReply r) { first.set_value(r.text); }));
    ASSERT_TRUE(
        dispatcher_.invoke("get_status", "{}", [&](CommandReply r) { second.set_value(r.text); }));
    auto a = first.get_future(), b = second.get_future();
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
    const std::string x = a.get(), y = b.get();
    EXPECT_NE(x, y);
    for (const std::string& r : {x, y})
        EXPECT_TRUE(r.find(R"("now_unix":1,)") != std::string::npos ||
                    r.find(R"("now_unix":2,)") != std::string::npos)
            << r;
    EXPECT_EQ(daemon.connections(), 2);
}

TEST_F(Commands, NoDaemonReachesThePageAsTheClientsText) {
    EXPECT_EQ(
        error_of("list_blocks", "{}"),
        "The Wrenmoore daemon is not running.\nStart it: sudo systemctl start "
        "wrenmoored\nNot installed yet? From the repo: sudo ./packaging/install.sh\n(connect " +
            socket_path() + ": No such file or directory (os error 2))");
}

TEST_F(Commands, TheShellsBodiesRunOnTheBlockingPool) {
    EXPECT_EQ(result_of("install_service"), "null");
    EXPECT_EQ(shell_.installs, 1);
    EXPECT_NE(shell_.install_thread, std::this_thread::get_id());
    EXPECT_NE(shell_.install_thread, runner_.get_id());
    EXPECT_EQ(error_of("uninstall_service", "{}"), "Remove the active block first.");
    EXPECT_EQ(error_of("check_for_update", "{}"), "Update checks are turned off.");
}

TEST_F(Commands, LocalCommandsAnswerAtOnce) {
    bool answered = false;
    ASSERT_TRUE(dispatcher_.invoke("app_env", "{}", [&](CommandReply r) {
        answered = true;
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text.rfind(R"({"appimage":)", 0), 0u) << r.text;
        EXPECT_NE(r.text.find(R"(,"gui_version":"0.6.1","packaged_daemon":)"), std::string::npos);
    }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(result_of("get_update_info").rfind(R"({"enabled":true,"disclosed":false,)", 0), 0u);
}

TEST_F(Commands, AcknowledgingSavesOnceAndStartsTheCheckEveryTime) {
    const std::filesystem::path file = *store_.lock()->path;
    EXPECT_NE(result_of("acknowledge_update_check").find(R"("disclosed":true,)"),
              std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(store_.lock()->disclosed_at);
    std::filesystem::remove(file);
    EXPECT_NE(result_of("acknowledge_update_check").find(R"("disclosed":true,)"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(shell_.checks_started, 2);
}

TEST_F(Commands, DismissingNeedsAKnownRelease) {
    const std::filesystem::path file = *store_.lock()->path;
    EXPECT_NE(result_of("dismiss_update").find(R"("dismissed":false,)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));

    store_.lock()->prefs.latest = Release{"0.7.0", std::nullopt, std::nullopt};
    const std::string info = result_of("dismiss_update");
    EXPECT_NE(info.find(R"("available":true,"dismissed":true,)"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("notice":null,)"), std::string::npos) << info;
    EXPECT_EQ(store_.lock()->prefs.dismissed_version, "0.7.0");
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(Commands, SwitchingChecksSavesThePreference) {
    const std::string off = result_of("set_update_check_enabled", R"({"enabled":false})");
    EXPECT_EQ(off.rfind(R"({"enabled":false,)", 0), 0u) << off;
    EXPECT_TRUE(std::filesystem::exists(*store_.lock()->path));
}

}  // namespace
}  // namespace wm::gui
