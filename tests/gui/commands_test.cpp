// The dispatcher and the command bodies against a stand-in daemon: which names are commands,
// when they answer, the argument texts, the exact requests, and how replies become results.

#include "gui/commands/commands.hpp"

#include <gtest/gtest.h>
#include <link.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "gui/fake_daemon.hpp"

namespace wm::gui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDaemon;
using testing::ScratchDir;

// Stands in for the desktop shell: each body returns a fixed reply and leaves a trace, so tests
// can tell whether, how often and on which thread it ran.
class FakeShell : public ShellActions {
  public:
    CommandReply install_service() override {
        // A plain field, written on the pool's thread. The test reads it only after the reply has
        // come through the future, and that orders the two accesses.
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

    // Atomic because the commands that raise these counters run on other threads than the test
    // that reads them.
    std::atomic<int> installs{0};
    std::atomic<int> checks_started{0};
    std::thread::id install_thread;
};

// The directories above the file do not exist yet, so a command that saves preferences must create
// them. The version is fixed at 0.6.1, which makes a 0.7.0 release count as newer.
StoreFields store_in(const std::filesystem::path& dir) {
    StoreFields s;
    s.path = (dir / "cfg" / "wrenmoore" / "update-check.json").string();
    s.current = "0.6.1";
    return s;
}

// One page call in flight: its answers, counted.
struct Pending {
    // The counter and the promise are shared with the responder, so an answer that comes late, or
    // a second time, still finds live objects even if this Pending has been moved or destroyed.
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<CommandReply>> reply =
        std::make_shared<std::promise<CommandReply>>();
    // Initialised from the promise, so it has to be declared after it.
    std::future<CommandReply> answer = reply->get_future();

    std::function<void(CommandReply)> responder() const {
        return [count = count, reply = reply](CommandReply r) {
            // Only the first answer fills the promise, as setting it twice would throw. Further
            // ones just raise the count, which call() then checks.
            if (++*count == 1) reply->set_value(std::move(r));
        };
    }
    // Polls without waiting. It must not be used once the answer has been taken with get(),
    // because the future is then no longer valid.
    bool answered() { return answer.wait_for(0s) == std::future_status::ready; }
};

class Commands : public ::testing::Test {
  protected:
    // The work guard is made before the two threads start; without it their run() would find
    // nothing to do and return at once, and no later call would be served.
    Commands()
        : store_(store_in(dir_.path())),
          work_(asio::make_work_guard(io_)),
          runners_{std::thread([this] { io_.run(); }), std::thread([this] { io_.run(); })},
          dispatcher_({io_.get_executor(), pool_, store_, shell_, socket_path()}) {}
    ~Commands() override {
        // Dropping the guard lets run() return once the calls in flight are finished, so joining
        // waits for them. A test that holds a reply therefore has to open its gate before it ends.
        work_.reset();
        for (std::thread& t : runners_)
            t.join();
        pool_.join();
    }

    // Nothing listens here until a test creates a FakeDaemon; without one, commands that need the
    // daemon get the connect failure.
    std::string socket_path() const { return (dir_.path() / "sock").string(); }

    // Starts a page call; it must be one of the commands.
    Pending start(std::string_view name, std::string_view args = "{}") {
        // Nothing here waits for the answer, so a test can start several calls and look at the
        // order in which they finish.
        Pending p;
        EXPECT_TRUE(dispatcher_.invoke(name, args, p.responder())) << name;
        return p;
    }

    // One page call: its reply, checking that it comes exactly once.
    CommandReply call(std::string_view name, std::string_view args = "{}") {
        Pending p = start(name, args);
        // A call that is never answered becomes a failed reply after 20 seconds instead of hanging
        // the test run.
        if (p.answer.wait_for(20s) != std::future_status::ready)
            return CommandReply::failure("<no reply>");
        // Leaves a moment for a wrong second answer to arrive before the count is checked.
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(*p.count, 1) << name;
        return p.answer.get();
    }

    // The reply as one text: the result JSON, or the message in angle brackets.
    std::string outcome(std::string_view name, std::string_view args = "{}") {
        // The brackets keep the two outcomes apart: a failure that says null reads "<null>", while
        // a successful null reads "null".
        const CommandReply r = call(name, args);
        return r.ok ? r.text : "<" + r.text + ">";
    }

    // The order of these members matters. The dispatcher is given the executor, pool, store and
    // shell, so it is declared after them and destroyed before them.
    ScratchDir dir_;
    Store store_;
    FakeShell shell_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runners_[2];
    // With a single thread, the shell's bodies run one after another.
    asio::thread_pool pool_{1};
    CommandDispatcher dispatcher_;
};

// Builds the expected text for a refused argument, already in the angle brackets that outcome()
// puts around failures.
std::string invalid(std::string_view key, std::string_view command, std::string_view what) {
    return "<invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(what) + ">";
}
// The command and key appear twice, once in the outer text and once in the reason. For `secs` of
// take_break it gives: <invalid args `secs` for command `take_break`: command take_break missing
// required key secs>.
std::string missing(std::string_view key, std::string_view command) {
    return invalid(key, command,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST_F(Commands, TheTwentySevenNamesAndNoOther) {
    EXPECT_EQ(command_names.size(), 27u);
    // One argument text serves all the commands. Its foreign link makes open_url refuse rather
    // than launch a browser, and commands that need other keys fail on those.
    for (std::string_view name : command_names) {
        SCOPED_TRACE(name);
        // Without a daemon every command still answers, exactly once.
        EXPECT_NE(outcome(name, R"({"url":"https://evil.example/"})"), "<no reply>");
    }
    bool called = false;
    // Near misses in case, white space, length and style show that names are matched exactly. The
    // entry with an explicit length of 12 keeps its trailing zero byte, which a plain literal
    // would lose, so a match that stops at a zero byte would be caught.
    const std::vector<std::string> others = {"List_blocks",
                                             "LIST_BLOCKS",
                                             "list_blocks ",
                                             " list_blocks",
                                             "list_block",
                                             "list_blockss",
                                             "list_blocks\n",
                                             std::string("list_blocks\0", 12),
                                             "",
                                             "cancel_block",
                                             "status",
                                             "getStatus",
                                             "open-url"};
    for (const std::string& name : others) {
        // An unknown name is reported by the return value alone; the responder must not run, which
        // the flag checks after the loop.
        EXPECT_FALSE(dispatcher_.invoke(name, "{}", [&](CommandReply) { called = true; })) << name;
    }
    EXPECT_FALSE(called);
}

TEST_F(Commands, AnAsynchronousCommandReturnsBeforeTheDaemonAnswers) {
    FakeDaemon daemon(socket_path());
    auto gate = daemon.held_reply(R"({"result":"status","active":[],"now_unix":1})");
    Pending status = start("get_status");
    // Waits until the request is on record. From here on the daemon's held reply is the only thing
    // the status call lacks.
    ASSERT_TRUE(eventually([&] { return daemon.requests_after(1).size() == 1; }));
    EXPECT_FALSE(status.answered());

    // The local commands answer at once while the daemon holds its reply.
    bool env_answered = false;
    // The flag is a plain bool read right after invoke() returns, so this works only because a
    // local command calls its responder before returning, on the same thread.
    ASSERT_TRUE(dispatcher_.invoke("app_env", "{}", [&](CommandReply r) {
        env_answered = true;
        EXPECT_EQ(r.text.rfind(R"({"appimage":)", 0), 0u) << r.text;
    }));
    EXPECT_TRUE(env_answered);
    EXPECT_FALSE(status.answered());

    gate->release();
    ASSERT_EQ(status.answer.wait_for(20s), std::future_status::ready);
    EXPECT_NE(status.answer.get().text.find(R"("now_unix":1,)"), std::string::npos);
}

TEST_F(Commands, TwoStatusCallsAnsweredInReverseOrderResolveIndependently) {
    FakeDaemon daemon(socket_path());
    // Each reply has its own gate and its own now_unix, so a result can be traced to the
    // connection that carried it.
    auto first_gate = daemon.held_reply(R"({"result":"status","active":[],"now_unix":1})");
    auto second_gate = daemon.held_reply(R"({"result":"status","active":[],"now_unix":2})");
    Pending a = start("get_status");
    Pending b = start("get_status");
    // Both requests must have arrived before a gate opens; otherwise the second reply might not be
    // assigned to any call yet.
    ASSERT_EQ(daemon.requests_after(2).size(), 2u);

    second_gate->release();
    ASSERT_TRUE(eventually([&] { return a.answered() || b.answered(); }));
    // Gives the other call time to resolve wrongly, as it would if one reply were handed to both.
    std::this_thread::sleep_for(50ms);
    ASSERT_NE(a.answered(), b.answered());
    // The calls start on two threads, so either may have reached the daemon first. The test asks
    // which one is answered instead of assuming that it is the second.
    Pending& early = a.answered() ? a : b;
    Pending& late = a.answered() ? b : a;
    EXPECT_NE(early.answer.get().text.find(R"("now_unix":2,)"), std::string::npos);

    first_gate->release();
    ASSERT_EQ(late.answer.wait_for(20s), std::future_status::ready);
    EXPECT_NE(late.answer.get().text.find(R"("now_unix":1,)"), std::string::npos);
    EXPECT_EQ(daemon.connections(), 2);
}

TEST_F(Commands, ArgumentsAreRefusedBeforeAnythingIsSent) {
    FakeDaemon daemon(socket_path());
    // Fragments to be completed by the cases. This one lacks `apps`, and the schedule below lacks
    // `days` and `enabled`, so each case adds just the part under test.
    const std::string block = R"("id":0,"name":"Work","domains":["example.com"])";
    const std::string schedule =
        R"("id":0,"name":"S","block_id":0,"start_minute":0,"duration_minutes":1)";
    // The expected text is the whole outcome, brackets included, so the key, the command name and
    // the reason are all checked.
    struct Case {
        std::string command, args, expected;
    };
    // A few results come from the numbers. 18446744073709551616 is one above the largest u64, so
    // it is read as a floating-point value and refused for its type, while 4294967296 is still an
    // integer and is refused for its range. Records may also be arrays: too many elements and too
    // few give different texts. When several arguments are wrong, the command's own order decides,
    // not the order of the JSON keys.
    const std::vector<Case> cases = {
        // Missing keys; an argument text that is no object has no keys.
        {"take_break", R"({"secs":60})", missing("blockId", "take_break")},
        {"take_break", R"({"blockId":1})", missing("secs", "take_break")},
        {"start_block", R"({"id":1})", missing("durationSecs", "start_block")},
        {"start_pomodoro", R"({"blockId":1,"focusSecs":60,"breakSecs":60})",
         missing("cycles", "start_pomodoro")},
        {"get_break_challenge", "{}", missing("blockId", "get_break_challenge")},
        {"delete_block", "[1]", missing("id", "delete_block")},
        {"delete_schedule", "not json", missing("id", "delete_schedule")},
        {"unlock", "{}", missing("password", "unlock")},
        {"add_block", R"({"Block":{}})", missing("block", "add_block")},
        {"update_schedule", "{}", missing("schedule", "update_schedule")},
        {"set_settings", "{}", missing("settings", "set_settings")},
        {"set_update_check_enabled", "{}", missing("enabled", "set_update_check_enabled")},
        {"open_url", "{}", missing("url", "open_url")},
        // Wrong types and ranges.
        {"start_block", R"({"id":1,"durationSecs":"60"})",
         invalid("durationSecs", "start_block", "invalid type: string \"60\", expected u64")},
        {"start_block", R"({"id":1,"durationSecs":1800.5})",
         invalid("durationSecs", "start_block",
                 "invalid type: floating point `1800.5`, expected u64")},
        {"delete_block", R"({"id":-1})",
         invalid("id", "delete_block", "invalid value: integer `-1`, expected u64")},
        {"delete_block", R"({"id":1.5})",
         invalid("id", "delete_block", "invalid type: floating point `1.5`, expected u64")},
        {"delete_block", R"({"id":18446744073709551616})",
         invalid("id", "delete_block",
                 "invalid type: floating point `1.8446744073709552e19`, expected u64")},
        {"delete_block", R"({"id":null})",
         invalid("id", "delete_block", "invalid type: null, expected u64")},
        {"start_pomodoro", R"({"blockId":1,"focusSecs":60,"breakSecs":60,"cycles":4294967296})",
         invalid("cycles", "start_pomodoro", "invalid value: integer `4294967296`, expected u32")},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":5})",
         invalid("challenge", "take_break", "invalid type: integer `5`, expected a string")},
        {"set_password", R"({"old":false})",
         invalid("old", "set_password", "invalid type: boolean `false`, expected a string")},
        {"unlock", R"({"password":null})",
         invalid("password", "unlock", "invalid type: null, expected a string")},
        {"set_update_check_enabled", R"({"enabled":"yes"})",
         invalid("enabled", "set_update_check_enabled",
                 "invalid type: string \"yes\", expected a boolean")},
        {"open_url", R"({"url":["x"]})",
         invalid("url", "open_url", "invalid type: sequence, expected a string")},
        // The first argument that fails decides, in the table's order.
        {"start_block", R"({"durationSecs":"x"})", missing("id", "start_block")},
        {"start_block", R"({"durationSecs":"x","id":"y"})",
         invalid("id", "start_block", "invalid type: string \"y\", expected u64")},
        {"take_break", R"({"challenge":5,"secs":"x","blockId":1})",
         invalid("secs", "take_break", "invalid type: string \"x\", expected u64")},
        {"set_password", R"({"new":1,"old":2})",
         invalid("old", "set_password", "invalid type: integer `2`, expected a string")},
        {"start_pomodoro", R"({"cycles":-1,"breakSecs":-1,"focusSecs":-1,"blockId":1})",
         invalid("focusSecs", "start_pomodoro", "invalid value: integer `-1`, expected u64")},
        // The settings record.
        {"set_settings", R"({"settings":{"notifications":"no"}})",
         invalid("settings", "set_settings", "invalid type: string \"no\", expected a boolean")},
        {"set_settings", R"({"settings":{"instant_breaks":null}})",
         invalid("settings", "set_settings", "invalid type: null, expected a boolean")},
        {"set_settings", R"({"settings":[true,true,true]})",
         invalid("settings", "set_settings", "invalid length 3, expected 2 elements in sequence")},
        {"set_settings", R"({"settings":"on"})",
         invalid("settings", "set_settings",
                 "invalid type: string \"on\", expected struct Settings")},
        // The block record, with the argument mode's tags and units.
        {"add_block", R"({"block":{"id":0,"name":"W","domains":[]}})",
         invalid("block", "add_block", "missing field `apps`")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[],\"lock\":\"strict\"}}",
         invalid("block", "add_block",
                 "unknown variant `strict`, expected one of `normal`, `password_breaks`, "
                 "`challenge_breaks`")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[],\"lock\":{\"normal\":{}}}}",
         invalid("block", "add_block", "invalid type: map, expected unit")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[{\"kind\":0,\"path\":\"/x\"}]}}",
         invalid("block", "add_block", "invalid type: integer `0`, expected variant identifier")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[\"/usr/bin/x\"]}}",
         invalid(
             "block", "add_block",
             "invalid type: string \"/usr/bin/x\", expected internally tagged enum AppMatcher")},
        {"add_block", "{\"block\":{" + block + ",\"apps\":[],\"name\":\"W\"}}",
         invalid("block", "add_block", "duplicate field `name`")},
        {"update_block", R"({"block":[0,"W",[],[],0,null,"normal",1]})",
         invalid("block", "update_block", "invalid length 8, expected 7 elements in sequence")},
        {"update_block", R"({"block":[0,"W"]})",
         invalid("block", "update_block",
                 "invalid length 2, expected struct Block with 7 elements")},
        // The schedule record.
        {"add_schedule", "{\"schedule\":{" + schedule + ",\"days\":256,\"enabled\":true}}",
         invalid("schedule", "add_schedule", "invalid value: integer `256`, expected u8")},
        {"add_schedule",
         R"({"schedule":{"id":0,"name":"S","block_id":0,"days":1,"start_minute":65536,"duration_minutes":1,"enabled":true}})",
         invalid("schedule", "add_schedule", "invalid value: integer `65536`, expected u16")},
        {"add_schedule", "{\"schedule\":{" + schedule + ",\"days\":1}}",
         invalid("schedule", "add_schedule", "missing field `enabled`")},
        {"update_schedule", R"({"schedule":[1,"S",5,127,0,1]})",
         invalid("schedule", "update_schedule",
                 "invalid length 6, expected struct Schedule with 7 elements")},
        // The shared rules refuse a block before it is sent.
        {"add_block", R"({"block":{"id":0,"name":" \t ","domains":["example.com"],"apps":[]}})",
         "<name is required>"},
        {"add_block", R"({"block":{"id":0,"name":"W","domains":[],"apps":[]}})",
         "<a block needs at least one domain or app to block>"},
        {"update_block", R"({"block":{"id":3,"name":"W\u0007","domains":["a.com"],"apps":[]}})",
         "<name cannot contain control characters>"},
    };
    // No reply is queued, because none of these calls should get as far as the daemon.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(outcome(c.command, c.args), c.expected);
    }
    // Checked once for the whole table: even the blocks refused by the shared rules, whose JSON
    // was well formed, caused no connection.
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(Commands, EveryRequestIsSentByteForByte) {
    FakeDaemon daemon(socket_path());
    // Serves as the argument and as the expected request, so it uses the key order in which
    // requests are written.
    const std::string schedule_json =
        R"({"id":1,"name":"Late","block_id":5,"days":127,"start_minute":1400,"duration_minutes":100,"enabled":false})";
    struct Case {
        std::string command, args, reply, sent, result;
    };
    const std::string ok = R"({"result":"ok"})";
    // In the first add_block, the two spellings of the domain become one entry and the app's name
    // is trimmed, yet the block's own name keeps its spaces. For take_break, a challenge that is
    // absent or null is sent as null, but an empty text stays an empty text. A settings array of
    // one element leaves the second setting at its default of true. The largest u64 passes through
    // with no loss of digits.
    const std::vector<Case> cases = {
        {"list_blocks", "{}", R"({"result":"blocks","blocks":[]})", R"({"method":"list_blocks"})",
         "[]"},
        // Normalised by the shared rules; a lenient allowance that is no policy goes as none,
        // and the defaults of the keys left out are sent.
        {"add_block",
         R"({"block":{"id":0,"name":" W ","domains":["https://Example.COM/x","example.com"],"apps":[{"kind":"basename","name":" steam "}],"allowance":{"kind":"hourly"}}})",
         R"({"result":"added","id":7})",
         R"({"method":"add_block","block":{"id":0,"name":" W ","domains":["example.com"],"apps":[{"kind":"basename","name":"steam"}],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"}})",
         "7"},
        {"update_block",
         R"({"block":[5,"W",["a.com"],[{"kind":"cmdline","contains":"game"}],60,{"kind":"per_break","secs":30},"challenge_breaks"],"extra":1})",
         ok,
         R"({"method":"update_block","block":{"id":5,"name":"W","domains":["a.com"],"apps":[{"kind":"cmdline","contains":"game"}],"allowance_secs_per_day":60,"allowance":{"kind":"per_break","secs":30},"lock":"challenge_breaks"}})",
         "null"},
        {"delete_block", R"({"id":18446744073709551615})", ok,
         R"({"method":"delete_block","id":18446744073709551615})", "null"},
        {"start_block", R"({"id":3,"durationSecs":1800,"extra":true})", ok,
         R"({"method":"start_block","id":3,"duration_secs":1800})", "null"},
        {"list_schedules", "{}", R"({"result":"schedules","schedules":[]})",
         R"({"method":"list_schedules"})", "[]"},
        {"add_schedule", R"({"schedule":)" + schedule_json + "}", R"({"result":"added","id":2})",
         R"({"method":"add_schedule","schedule":)" + schedule_json + "}", "2"},
        {"update_schedule", R"({"schedule":[1,"Late",5,127,1400,100,false]})", ok,
         R"({"method":"update_schedule","schedule":)" + schedule_json + "}", "null"},
        {"delete_schedule", R"({"id":4})", ok, R"({"method":"delete_schedule","id":4})", "null"},
        {"take_break", R"({"blockId":1,"secs":60})", ok,
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":null})", "null"},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":null})", ok,
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":null})", "null"},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":""})", ok,
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":""})", "null"},
        {"take_break", R"({"blockId":1,"secs":60,"challenge":" aB3 "})", ok,
         R"({"method":"take_break","block_id":1,"secs":60,"challenge":" aB3 "})", "null"},
        {"get_break_challenge", R"({"blockId":1})",
         R"({"result":"break_challenge","text":"a\"b\n"})",
         R"({"method":"get_break_challenge","block_id":1})", R"("a\"b\n")"},
        {"set_password", R"({"new":" pw "})", ok,
         R"({"method":"set_password","old":null,"new":" pw "})", "null"},
        {"set_password", R"({"old":null,"new":"x"})", ok,
         R"({"method":"set_password","old":null,"new":"x"})", "null"},
        {"set_password", R"({"old":"a","new":null})", ok,
         R"({"method":"set_password","old":"a","new":null})", "null"},
        {"unlock", R"({"password":" x\"y\u00e9 "})", ok,
         R"({"method":"unlock","password":" x\"yé "})", "null"},
        {"set_settings", R"({"settings":{}})", ok,
         R"({"method":"set_settings","settings":{"notifications":true,"instant_breaks":true}})",
         "null"},
        {"set_settings", R"({"settings":{"notifications":false,"other":1}})", ok,
         R"({"method":"set_settings","settings":{"notifications":false,"instant_breaks":true}})",
         "null"},
        {"set_settings", R"({"settings":[true,false]})", ok,
         R"({"method":"set_settings","settings":{"notifications":true,"instant_breaks":false}})",
         "null"},
        {"set_settings", R"({"settings":[false]})", ok,
         R"({"method":"set_settings","settings":{"notifications":false,"instant_breaks":true}})",
         "null"},
        {"get_usage_stats", "{}",
         R"({"result":"usage_stats","totals":{"focus_secs":1,"sessions":2,"app_kills":3,"breaks_refused":4},"sessions":[{"block_id":1,"name":"W","started_at_unix":2,"ended_at_unix":3,"origin":"schedule","duration_secs":1}],"days":[{"day":-3,"focus_secs":5,"sessions_completed":1,"breaks_taken":2,"break_secs":3,"breaks_refused":4,"app_kills":5}],"current_streak":0,"longest_streak":5})",
         R"({"method":"get_usage_stats"})",
         R"({"totals":{"focus_secs":1,"sessions":2,"app_kills":3,"breaks_refused":4},"sessions":[{"block_id":1,"name":"W","started_at_unix":2,"ended_at_unix":3,"origin":"schedule","duration_secs":1}],"days":[{"day":-3,"focus_secs":5,"sessions_completed":1,"breaks_taken":2,"break_secs":3,"breaks_refused":4,"app_kills":5}],"current_streak":0,"longest_streak":5})"},
        {"start_pomodoro", R"({"blockId":2,"focusSecs":1500,"breakSecs":300,"cycles":0})", ok,
         R"({"method":"start_pomodoro","block_id":2,"focus_secs":1500,"break_secs":300,"cycles":0})",
         "null"},
        {"stop_pomodoro", "{}", ok, R"({"method":"stop_pomodoro"})", "null"},
        {"get_status", R"({"ignored":1})", R"({"result":"status","active":[],"now_unix":5})",
         R"({"method":"get_status"})",
         R"({"active":[],"now_unix":5,"password_set":false,"unlocked":false,"allowance":[],"allowance_used":[],"pomodoro":null,"settings":{"notifications":true,"instant_breaks":true},"instant_breaks_degraded":false,"health":{"daemon_version":"","daemon_exe":"","install_kind":"unknown","nft":{"kind":"not_applicable"},"hosts":{"kind":"not_applicable"},"hosts_reapplies":0,"nft_reinstalls":0,"proxy":"off","browser_policies":[],"startup_notes":[],"last_error":null,"last_error_unix":null},"update":)"},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.command + " " + c.args);
        daemon.reply(c.reply);
        const std::string got = outcome(c.command, c.args);
        // The status result ends with a verdict that depends on this machine's installs.
        if (c.command == "get_status")
            EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
        else
            EXPECT_EQ(got, c.result);
        const std::vector<std::string> sent = daemon.requests_after(k + 1);
        ASSERT_EQ(sent.size(), k + 1);
        EXPECT_EQ(sent.back(), c.sent);
    }
}

TEST_F(Commands, RepliesMapByOneRule) {
    FakeDaemon daemon(socket_path());
    // Well-formed arguments that pass the shared rules, so each call gets as far as the daemon and
    // its reply is what decides the outcome.
    const std::string block =
        R"({"block":{"id":1,"name":"W","domains":["example.com"],"apps":[]}})";
    const std::string schedule =
        R"({"schedule":{"id":0,"name":"S","block_id":0,"days":1,"start_minute":1400,"duration_minutes":100,"enabled":true}})";
    struct Case {
        std::string command, args;
    };
    // Every command that talks to the daemon, and a reply of a variant it does not take.
    const std::vector<Case> commands = {
        {"list_blocks", "{}"},
        {"add_block", block},
        {"update_block", block},
        {"delete_block", R"({"id":1})"},
        {"start_block", R"({"id":1,"durationSecs":60})"},
        {"list_schedules", "{}"},
        {"add_schedule", schedule},
        {"update_schedule", schedule},
        {"delete_schedule", R"({"id":1})"},
        {"get_status", "{}"},
        {"take_break", R"({"blockId":1,"secs":60})"},
        {"get_break_challenge", R"({"blockId":1})"},
        {"set_password", R"({"new":"x"})"},
        {"unlock", R"({"password":"x"})"},
        {"set_settings", R"({"settings":{}})"},
        {"get_usage_stats", "{}"},
        {"start_pomodoro", R"({"blockId":1,"focusSecs":60,"breakSecs":60,"cycles":1})"},
        {"stop_pomodoro", "{}"},
    };
    for (const Case& c : commands) {
        SCOPED_TRACE(c.command);
        // The two add commands accept an Added reply, so Ok is the wrong one for them; Added is
        // wrong for all the others in the table.
        const bool takes_added = c.command == "add_block" || c.command == "add_schedule";
        daemon.reply(takes_added ? R"({"result":"ok"})" : R"({"result":"added","id":7})");
        EXPECT_EQ(outcome(c.command, c.args), takes_added
                                                  ? "<unexpected response: Ok>"
                                                  : "<unexpected response: Added { id: 7 }>");
        // The daemon's refusal arrives unchanged, character for character.
        daemon.reply(R"({"result":"error","message":"settings are locked \u2014 \"unlock\"\n"})");
        // The dash, the quotes and the final line break all survive: the text is neither trimmed
        // nor escaped again on its way to the page.
        EXPECT_EQ(outcome(c.command, c.args), "<settings are locked \u2014 \"unlock\"\n>");
    }
    // A reply of the wrong kind is named together with its contents. For the status only the
    // beginning is compared, as its full rendering goes on through many more fields.
    daemon.reply(R"({"result":"blocks","blocks":[]})");
    EXPECT_EQ(outcome("get_status"), "<unexpected response: Blocks { blocks: [] }>");
    daemon.reply(R"({"result":"status","active":[],"now_unix":1})");
    EXPECT_EQ(outcome("stop_pomodoro").rfind("<unexpected response: Status { active: [], ", 0), 0u);
    // A reply that does not decode, and no reply at all.
    daemon.reply(R"({"result":"added"})");
    // The reply arrived but has no id, so it fails while being decoded; in the next case the
    // connection closes before a single byte, and the read itself fails. Both reach the page with
    // the "read:" prefix.
    EXPECT_EQ(outcome("add_block", block), "<read: missing field `id`>");
    daemon.answer({true, "", nullptr, nullptr});
    EXPECT_EQ(outcome("delete_block", R"({"id":1})"), "<read: early eof>");
}

// The daemon is first equal to and then newer than the application. In neither case do the
// installs found on this machine affect the verdict, so the expected JSON can be exact.
TEST_F(Commands, TheStatusCarriesTheVerdict) {
    FakeDaemon daemon(socket_path());
    // The white space and the "v" around the version are ignored for the comparison, so this
    // daemon counts as up to date.
    daemon.reply(
        R"({"result":"status","active":[],"now_unix":5,"health":{"daemon_version":" v0.6.1\n"}})");
    EXPECT_NE(outcome("get_status").find(R"(,"update":{"kind":"up_to_date"}})"), std::string::npos);
    daemon.reply(
        R"({"result":"status","active":[],"now_unix":5,"health":{"daemon_version":"V0.7.0","install_kind":"local"}})");
    // The version is compared loosely but shown as the daemon reported it, capital letter
    // included.
    EXPECT_NE(outcome("get_status")
                  .find(R"(,"update":{"kind":"gui_outdated","gui":"0.6.1","daemon":"V0.7.0"}})"),
              std::string::npos);
}

TEST_F(Commands, NoDaemonReachesThePageAsTheClientsText) {
    EXPECT_EQ(
        outcome("list_blocks"),
        "<The Wrenmoore daemon is not running.\nStart it: sudo systemctl start "
        "wrenmoored\nNot installed yet? From the repo: sudo ./packaging/install.sh\n(connect " +
            socket_path() + ": No such file or directory (os error 2))>");
}

TEST_F(Commands, AHungDaemonReachesThePageAsNotAnsweringAtTheDeadline) {
    FakeDaemon daemon(socket_path());
    // Opened only at the very end, so no call can be rescued by a late reply.
    const auto never = std::make_shared<testing::Gate>();
    // A second dispatcher on the same runtime, store and shell, with a deadline of 200 ms in place
    // of the one the fixture's dispatcher uses.
    CommandDispatcher quick({io_.get_executor(), pool_, store_, shell_, socket_path(), 200ms});
    // Calls in flight side by side on the runtime's two threads, each with its own deadline.
    std::vector<Pending> calls;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 3; ++k) {
        for (const auto& [name, args] :
             {std::pair{"get_status", "{}"},
              std::pair{"start_block", R"({"id":1,"durationSecs":60})"}}) {
            // One held answer per call: the request is read, and the gate stands in front of the
            // reply. All six calls, two commands in three rounds, therefore end in the "read"
            // stage.
            daemon.answer({true, "", never, nullptr});
            // Growing the vector may move the earlier entries. Their responders hold the shared
            // counter and promise rather than the entry, so they are not affected.
            calls.emplace_back();
            ASSERT_TRUE(quick.invoke(name, args, calls.back().responder()));
        }
    }
    for (Pending& p : calls) {
        ASSERT_EQ(p.answer.wait_for(10s), std::future_status::ready);
        const CommandReply r = p.answer.get();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text,
                  "The Wrenmoore daemon is not answering.\nRestart it if this lasts: sudo "
                  "systemctl restart wrenmoored\n(read " +
                      socket_path() + ": timed out after 200 ms)");
    }
    // Leaves ample room above the 200 ms deadline for a slow machine, but a call that kept waiting
    // for the held reply would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    never->release();
}

TEST_F(Commands, AResponderThatFailsLosesOnlyItsOwnAnswer) {
    FakeDaemon daemon(socket_path());
    daemon.reply(R"({"result":"ok"})");
    std::atomic<int> thrown{0};
    // Counts before it throws, so the test can tell that the responder was reached both times.
    const auto gone = [&](CommandReply) {
        ++thrown;
        throw std::runtime_error("the page has gone away");
    };
    // The two calls fail in different places. The daemon command answers later on one of the
    // runtime's threads, where an escaping exception would end the program; app_env answers inside
    // invoke(), which must still return true.
    ASSERT_TRUE(dispatcher_.invoke("stop_pomodoro", "{}", gone));
    ASSERT_TRUE(dispatcher_.invoke("app_env", "{}", gone));
    ASSERT_TRUE(eventually([&] { return thrown == 2; }));
    // The runtime and the dispatcher carry on.
    daemon.reply(R"({"result":"ok"})");
    // Goes through the same dispatcher and threads once more, and so shows that the two exceptions
    // stopped neither.
    EXPECT_EQ(outcome("stop_pomodoro"), "null");
}

TEST_F(Commands, TheShellsBodiesRunOnTheBlockingPool) {
    EXPECT_EQ(outcome("install_service"), "null");
    EXPECT_EQ(shell_.installs, 1);
    // Together with the loop below this leaves just the pool: the body ran neither on the calling
    // thread nor on one of the two that serve the sockets, which a slow installation would
    // otherwise block.
    EXPECT_NE(shell_.install_thread, std::this_thread::get_id());
    for (const std::thread& t : runners_)
        EXPECT_NE(shell_.install_thread, t.get_id());
    // A failure from the shell reaches the page as it is, with no text added.
    EXPECT_EQ(outcome("uninstall_service"), "<Remove the active block first.>");
    EXPECT_EQ(outcome("check_for_update"), "<Update checks are turned off.>");
}

TEST_F(Commands, LocalCommandsAnswerAtOnce) {
    // Only the beginning and the key names are compared, because the flags for the AppImage and
    // the installed daemons differ from machine to machine. The application's version is fixed and
    // is checked in full.
    const std::string env = outcome("app_env");
    EXPECT_EQ(env.rfind(R"({"appimage":)", 0), 0u) << env;
    EXPECT_NE(env.find(R"(,"gui_version":"0.6.1","packaged_daemon":)"), std::string::npos);
    EXPECT_NE(env.find(R"(,"local_daemon":)"), std::string::npos);
    // The view of a store nobody has touched: checks are on but not yet disclosed, no release is
    // known, and reading it is not reported as an error.
    EXPECT_EQ(
        outcome("get_update_info"),
        R"({"enabled":true,"disclosed":false,"current":"0.6.1","latest":null,"available":false,"dismissed":false,"checking":false,"last_check_unix":null,"status":"Not checked yet.","notice":null,"persist_error":null})");
    // The capitals alone are enough for a refusal: the host is compared exactly, although host
    // names do not normally depend on case.
    EXPECT_EQ(outcome("open_url", R"({"url":"https://WRENMOORE.app/"})"),
              "<Refused to open a link that is not on wrenmoore.app.>");
}

TEST_F(Commands, AcknowledgingSavesOnceAndStartsTheCheckEveryTime) {
    // The path is copied out and the temporary lock ends with the statement, so it is not held
    // while the command runs.
    const std::filesystem::path file = *store_.lock()->path;
    EXPECT_NE(outcome("acknowledge_update_check").find(R"("disclosed":true,)"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(store_.lock()->disclosed_at);
    // With the file deleted, a second save would bring it back. It stays away because the
    // acknowledgement is already on record, yet the check is started again, which makes two starts
    // in all.
    std::filesystem::remove(file);
    EXPECT_NE(outcome("acknowledge_update_check").find(R"("disclosed":true,)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(shell_.checks_started, 2);
}

TEST_F(Commands, DismissingNeedsAKnownRelease) {
    const std::filesystem::path file = *store_.lock()->path;
    // With no release known there is nothing to dismiss, so the command still answers with the
    // current view but writes no file.
    EXPECT_NE(outcome("dismiss_update").find(R"("dismissed":false,)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Puts a release straight into the store, as if a check had found it. 0.7.0 is above the
    // store's 0.6.1, so it counts as available.
    store_.lock()->prefs.latest = Release{"0.7.0", std::nullopt, std::nullopt};
    const std::string info = outcome("dismiss_update");
    EXPECT_NE(info.find(R"("available":true,"dismissed":true,)"), std::string::npos) << info;
    // A dismissed release stays available but gives no notice any more.
    EXPECT_NE(info.find(R"("notice":null,)"), std::string::npos) << info;
    // What is kept is the version that was dismissed, not just a flag.
    EXPECT_EQ(store_.lock()->prefs.dismissed_version, "0.7.0");
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(Commands, SwitchingChecksSavesThePreference) {
    // The reply already shows the new state, and the file's existence proves that the change was
    // also written, in directories that did not exist before.
    const std::string off = outcome("set_update_check_enabled", R"({"enabled":false})");
    EXPECT_EQ(off.rfind(R"({"enabled":false,)", 0), 0u) << off;
    EXPECT_TRUE(std::filesystem::exists(*store_.lock()->path));
}

TEST(CommandLayer, LoadsNothingOfTheToolkit) {
    // The layer and these tests need no display: no GTK, GDK or WebKit library is even loaded.
    std::vector<std::string> loaded;
    // Visits each object loaded into this process. The callback has to be a plain function pointer
    // and so cannot capture, which is why the list travels through the untyped argument; returning
    // 0 continues the walk.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    // Without this check the loop below would also pass on an empty list, for instance if the walk
    // had reported no shared libraries.
    ASSERT_GT(loaded.size(), 1u);
    for (const std::string& name : loaded) {
        EXPECT_EQ(name.find("libgtk"), std::string::npos) << name;
        EXPECT_EQ(name.find("libgdk"), std::string::npos) << name;
        EXPECT_EQ(name.find("webkit"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace wm::gui
