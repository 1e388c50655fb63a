// The diagnostic renderings and the JSON the command layer writes for the page.

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "core/model_json.hpp"
#include "gui/commands/gui_json.hpp"
#include "gui/commands/render.hpp"
#include "gui/commands/reply_decode.hpp"

namespace wm::gui {
namespace {

// The name holds a quote, a backslash, a newline and a non-ASCII letter, so each rendering has to
// show how it escapes them. Tests that are not about escaping replace it with a plain name.
Block sample_block() {
    Block b;
    b.id = 4;
    b.name = "Deep \"work\"\\\n é";
    b.domains = {"example.com"};
    b.apps = {{MatcherKind::Basename, "steam"}};
    return b;
}

TEST(Rendering, RepliesAndRecords) {
    // A reply with fields is written with its braces and field names, one without fields as its
    // bare name.
    EXPECT_EQ(unexpected_response_text(response::Added{7}), "unexpected response: Added { id: 7 }");
    EXPECT_EQ(unexpected_response_text(response::Ok{}), "unexpected response: Ok");

    Block b = sample_block();
    // Quote, backslash and newline are escaped, while é is printed as it is. An allowance that was
    // not set reads None.
    EXPECT_EQ(diagnostic_text(b),
              "Block { id: 4, name: \"Deep \\\"work\\\"\\\\\\n é\", domains: [\"example.com\"], "
              "apps: [Basename { name: \"steam\" }], allowance_secs_per_day: 0, allowance: None, "
              "lock: Unlocked }");
    // A policy of no allowance is not the same as no policy: it reads Some(Disabled) here, against
    // None above. The page JSON keeps the same difference, as {"kind":"none"} against null.
    b.allowance = AllowancePolicy::none();
    b.lock = LockMode::ChallengeBreaks;
    b.apps = {};
    b.name = "a\x01\u0301\u00a0\t\r";
    EXPECT_EQ(diagnostic_text(b),
              "Block { id: 4, name: \"a\\u{1}\\u{301}\\u{a0}\\t\\r\", domains: [\"example.com\"], "
              "apps: [], allowance_secs_per_day: 0, allowance: Some(Disabled), lock: "
              "ChallengeBreaks }");

    // An active block has a lock and an allowance of its own besides those of the block nested in
    // it. Here the inner allowance stays None while the outer one is a rolling window, so mixing
    // up the two would show.
    ActiveBlock a;
    a.block = sample_block();
    a.block.name = "W";
    a.block.domains = {};
    a.originator = {OriginatorKind::Schedule, 3};
    a.break_until_unix = 9;
    a.allowance = AllowancePolicy::rolling_window(60, 3600);
    EXPECT_EQ(diagnostic_text(a),
              "ActiveBlock { block: Block { id: 4, name: \"W\", domains: [], apps: [Basename { "
              "name: \"steam\" }], allowance_secs_per_day: 0, allowance: None, lock: Unlocked }, "
              "started_at_unix: 0, ends_at_unix: 0, originator: Schedule { schedule_id: 3 }, "
              "break_until_unix: Some(9), apps_enforced: false, lock: Unlocked, allowance: "
              "Some(RollingWindow { secs: 60, window_secs: 3600 }) }");

    Health h;
    // Both failures carry a reason, but the browser policy also names the kind of failure. The
    // checks below look for these fragments alone, so new fields elsewhere in Health do not break
    // them.
    h.browser_policies = {
        {"firefox", "/p", {BrowserPolicyState::Kind::Failed, PolicyFailKind::ReadOnlyFs, "ro"}, 7}};
    h.nft = {NftStatus::Kind::Failed, "no nft"};
    const std::string health = diagnostic_text(h);
    EXPECT_NE(health.find("nft: Failed { reason: \"no nft\" }"), std::string::npos) << health;
    EXPECT_NE(health.find("state: Failed { kind: ReadOnlyFs, reason: \"ro\" }, since_unix: 7"),
              std::string::npos)
        << health;

    response::UsageStats stats;
    stats.sessions = {{1, "W", 2, 3, SessionOrigin::Schedule, 1}};
    EXPECT_EQ(diagnostic_text(stats),
              "UsageStats { totals: LifetimeTotals { focus_secs: 0, sessions: 0, app_kills: 0, "
              "breaks_refused: 0 }, sessions: [FocusSession { block_id: 1, name: \"W\", "
              "started_at_unix: 2, ended_at_unix: 3, origin: Schedule, duration_secs: 1 }], days: "
              "[], current_streak: 0, longest_streak: 0 }");
}

TEST(PageJson, SharedRecordsAsTheDaemonWritesThem) {
    // The JSON uses other names than the diagnostic text: Unlocked becomes "normal" and Basename
    // becomes "basename". The ü is written as plain UTF-8, not as an escape.
    Block b = sample_block();
    b.name = "Früh";
    EXPECT_EQ(
        blocks_json({b}),
        R"([{"id":4,"name":"Früh","domains":["example.com"],"apps":[{"kind":"basename","name":"steam"}],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"}])");
    b.allowance = AllowancePolicy::none();
    EXPECT_NE(blocks_json({b}).find(R"("allowance":{"kind":"none"})"), std::string::npos);
    EXPECT_EQ(
        schedules_json({{2, "S", 4, 127, 1439, 1, true}}),
        R"([{"id":2,"name":"S","block_id":4,"days":127,"start_minute":1439,"duration_minutes":1,"enabled":true}])");
    EXPECT_EQ(schedules_json({}), "[]");

    // A newer daemon's unknown tags come back as "unknown".
    const Health h = deserialize_health(json::parse(
        R"({"daemon_version":"0.7.0","nft":{"kind":"quantum"},"proxy":"warp","hosts":{"kind":"unlocked"}})"));
    // The compact_..._field functions write one key with its value into an object that is already
    // open, so the test has to open and close that object itself.
    json::Writer w;
    w.begin_object();
    compact_health_field(w, h);
    w.end_object();
    // The unknown nft and proxy tags both become "unknown", and the original words are not kept.
    // The known tag "unlocked" came without a reason and gets an empty one. Fields absent from the
    // input appear with their defaults: empty strings and lists, zero counters, and null for the
    // last error.
    EXPECT_EQ(
        w.text(),
        R"({"health":{"daemon_version":"0.7.0","daemon_exe":"","install_kind":"unknown","nft":{"kind":"unknown"},"hosts":{"kind":"unlocked","reason":""},"hosts_reapplies":0,"nft_reinstalls":0,"proxy":"unknown","browser_policies":[],"startup_notes":[],"last_error":null,"last_error_unix":null}})");

    json::Writer s;
    s.begin_object();
    // A field written first shows that the status field is separated from it by a comma.
    s.field_bool("a", true);
    compact_status_field(s, "say \"hi\"\nnow");
    s.end_object();
    EXPECT_EQ(s.text(), R"({"a":true,"status":"say \"hi\"\nnow"})");
    EXPECT_EQ(string_json("x\"\u0001"), R"("x\"\u0001")");
}

// Compares the whole text, so a changed key order fails as much as a changed value. Fields the
// test leaves unset, such as the settings and the health record, pin their defaults too.
TEST(PageJson, GuiStatusKeyOrder) {
    response::Status s;
    ActiveBlock a;
    a.block = sample_block();
    a.block.name = "W";
    a.started_at_unix = 10;
    a.ends_at_unix = 20;
    a.lock = LockMode::PasswordBreaks;
    a.allowance = AllowancePolicy::per_day(60);
    s.active = {a};
    s.now_unix = 15;
    s.unlocked = true;
    // The negative day must come out as -2, so it has to stay a signed number all the way.
    s.allowance_used = {{4, -2, 30}};
    // The missing time of the next free allowance is written as null; the key itself stays.
    s.allowance = {{4, AllowancePolicy::per_day(60), {60, 30, std::nullopt, 0}}};
    s.pomodoro = PomodoroStatus{4, PomodoroPhase::Break, 99, 1, 3};
    UpdateVerdict v;
    // This kind of verdict writes both versions, and the unset one appears as "from":null instead
    // of being left out.
    v.kind = UpdateVerdict::Kind::PackageManager;
    v.to = "0.6.1";
    const std::string json = gui_status_json(s, v);
    EXPECT_EQ(
        json,
        R"({"active":[{"block":{"id":4,"name":"W","domains":["example.com"],"apps":[{"kind":"basename","name":"steam"}],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"},"started_at_unix":10,"ends_at_unix":20,"originator":{"kind":"manual"},"break_until_unix":null,"apps_enforced":false,"lock":"password_breaks","allowance":{"kind":"per_day","secs":60}}],)"
        R"("now_unix":15,"password_set":false,"unlocked":true,)"
        R"("allowance":[{"block_id":4,"policy":{"kind":"per_day","secs":60},"budget_secs":60,"remaining_secs":30,"next_free_unix":null,"next_free_secs":0}],)"
        R"("allowance_used":[{"block_id":4,"day":-2,"used_secs":30}],)"
        R"("pomodoro":{"block_id":4,"phase":"break","phase_ends_unix":99,"cycle_index":1,"cycles_total":3},)"
        R"("settings":{"notifications":true,"instant_breaks":true},"instant_breaks_degraded":false,)"
        R"("health":{"daemon_version":"","daemon_exe":"","install_kind":"unknown","nft":{"kind":"not_applicable"},"hosts":{"kind":"not_applicable"},"hosts_reapplies":0,"nft_reinstalls":0,"proxy":"off","browser_policies":[],"startup_notes":[],"last_error":null,"last_error_unix":null},)"
        R"("update":{"kind":"package_manager","from":null,"to":"0.6.1"}})");
}

TEST(PageJson, StatisticsEnvironmentAndVerdicts) {
    response::UsageStats u;
    // Four different values, so two swapped fields would show. The order needs care: the totals
    // list app_kills before breaks_refused, while the days list them the other way round.
    u.totals = {1, 2, 3, 4};
    u.sessions = {{1, "W", 2, 3, SessionOrigin::Pomodoro, 1}};
    u.days = {{738000, 5, 1, 2, 3, 4, 5}};
    u.current_streak = 2;
    u.longest_streak = 9;
    EXPECT_EQ(
        usage_stats_json(u),
        R"({"totals":{"focus_secs":1,"sessions":2,"app_kills":3,"breaks_refused":4},"sessions":[{"block_id":1,"name":"W","started_at_unix":2,"ended_at_unix":3,"origin":"pomodoro","duration_secs":1}],"days":[{"day":738000,"focus_secs":5,"sessions_completed":1,"breaks_taken":2,"break_secs":3,"breaks_refused":4,"app_kills":5}],"current_streak":2,"longest_streak":9})");
    // With no history the keys are all still there, with zeros and empty lists, so the page need
    // not test for missing ones.
    EXPECT_EQ(
        usage_stats_json({}),
        R"({"totals":{"focus_secs":0,"sessions":0,"app_kills":0,"breaks_refused":0},"sessions":[],"days":[],"current_streak":0,"longest_streak":0})");

    EXPECT_EQ(
        app_env_json({true, "0.6.1", false, true}),
        R"({"appimage":true,"gui_version":"0.6.1","packaged_daemon":false,"local_daemon":true})");

    // Wraps the single field in an object, so that each verdict can be compared as complete JSON.
    const auto verdict_json = [](const UpdateVerdict& v) {
        json::Writer w;
        w.begin_object();
        compact_update_field(w, v);
        w.end_object();
        return w.take();
    };
    // A default verdict means up to date and has no version fields.
    EXPECT_EQ(verdict_json({}), R"({"update":{"kind":"up_to_date"}})");
    // The kind decides which fields are written: this one gives from and to, and leaves out the
    // empty gui and daemon. The capital V is passed on as it came.
    UpdateVerdict both{UpdateVerdict::Kind::BothInstalls, "V0.6.0", "0.6.1", "", ""};
    EXPECT_EQ(verdict_json(both),
              R"({"update":{"kind":"both_installs","from":"V0.6.0","to":"0.6.1"}})");
    // Here it is the other way round: gui and daemon are written, from and to left out. The
    // leading space in the daemon's version is kept, so the text is not trimmed on its way to the
    // page.
    UpdateVerdict newer{UpdateVerdict::Kind::GuiOutdated, std::nullopt, "", "0.6.1", " 0.7.0"};
    EXPECT_EQ(verdict_json(newer),
              R"({"update":{"kind":"gui_outdated","gui":"0.6.1","daemon":" 0.7.0"}})");
}

}  // namespace
}  // namespace wm::gui
