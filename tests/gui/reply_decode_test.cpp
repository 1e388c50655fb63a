#include "gui/commands/reply_decode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error.hpp"
#include "gui/commands/render.hpp"

namespace wm::gui {
namespace {

// The message of a failed reply, or "<ok>".
std::string reply_error(std::string_view body) {
    try {
        decode_reply(body);
        return "<ok>";
    } catch (const Error& e) {
        return e.message();
    }
}

using Reader = std::function<void(const json::Value&)>;

std::string value_error(std::string_view text, const Reader& read) {
    const json::Value v = json::parse(text);
    try {
        read(v);
        return "<ok>";
    } catch (const json::DecodeError& e) {
        return e.message;
    }
}

struct Case {
    std::string input;
    std::string expected;
};

void expect_errors(const std::vector<Case>& cases, const Reader& read) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(value_error(c.input, read), c.expected);
    }
}

const std::string kVariants =
    "one of `ok`, `blocks`, `status`, `added`, `schedules`, `break_challenge`, `usage_stats`, "
    "`error`";

TEST(ReplyEnvelope, DecodesEitherFormWithTheTagAnywhere) {
    EXPECT_TRUE(std::holds_alternative<response::Ok>(decode_reply(R"({"result":"ok"})")));
    EXPECT_TRUE(std::holds_alternative<response::Ok>(
        decode_reply(R"({"result":"ok","extra":[1,{"a":null}]})")));
    EXPECT_EQ(std::get<response::Error>(
                  decode_reply(R"({"message":"settings are locked","result":"error"})"))
                  .message,
              "settings are locked");
    EXPECT_EQ(std::get<response::Added>(decode_reply(R"(["added",7])")).id, 7u);
    EXPECT_EQ(std::get<response::Added>(decode_reply("{\"result\":\"added\",\"id\":3}\n\r\t ")).id,
              3u);
}

TEST(ReplyEnvelope, RefusalsWithAndWithoutPosition) {
    const std::vector<Case> cases = {
        // Envelope failures are positioned.
        {R"({"result":"Status"})",
         "unknown variant `Status`, expected " + kVariants + " at line 1 column 18"},
        {R"({"result":"ok","result":"ok"})", "duplicate field `result` at line 1 column 23"},
        {R"({"result":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        {R"({"result":[1]})",
         "invalid type: sequence, expected variant identifier at line 1 column 10"},
        {R"("ok")",
         "invalid type: string \"ok\", expected internally tagged enum Response at line 1 column "
         "4"},
        {"null", "invalid type: null, expected internally tagged enum Response at line 1 column 4"},
        {R"({"id":1})", "missing field `result` at line 1 column 8"},
        {"[]", "missing field `result` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"result\":\"ok\"}x", "trailing characters at line 1 column 16"},
        // The value is judged before what follows it.
        {"\"ok\" x",
         "invalid type: string \"ok\", expected internally tagged enum Response at line 1 column "
         "4"},
        {"{\"result\":\"added\"} x", "missing field `id`"},
        // Field failures are not.
        {R"({"result":"added"})", "missing field `id`"},
        {R"({"result":"added","id":1,"id":2})", "duplicate field `id`"},
        {R"({"result":"added","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"result":"added","id":"3"})", "invalid type: string \"3\", expected u64"},
        {R"({"result":"added","id":2.0})", "invalid type: floating point `2.0`, expected u64"},
        {R"({"result":"status","now_unix":5})", "missing field `active`"},
        {R"({"result":"status"})", "missing field `active`"},
        {R"({"result":"status","active":[],"now_unix":5,"password_set":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"result":"status","active":null,"now_unix":5})",
         "invalid type: null, expected a sequence"},
        {R"({"result":"usage_stats","totals":[0,0,0,0],"sessions":[],"days":[],"current_streak":4294967296,"longest_streak":0})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"(["added"])",
         "invalid length 0, expected struct variant Response::Added with 1 element"},
        {R"(["added",7,8])", "invalid length 2, expected 1 element in sequence"},
        {R"(["ok",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["usage_stats",[0,0,0,0]])",
         "invalid length 1, expected struct variant Response::UsageStats with 5 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(reply_error(c.input), c.expected);
    }
}

TEST(ReplyEnvelope, NestingLimitCountsTheBodyAsTheFirstLevel) {
    const auto body = [](int arrays) {
        return R"({"result":"ok","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(reply_error(body(126)), "<ok>");
    const std::string deep = reply_error(body(127));
    EXPECT_EQ(deep.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep;
}

TEST(ReplyEnvelope, StatusTakesItsDefaults) {
    const auto status = std::get<response::Status>(
        decode_reply(R"({"result":"status","active":[],"now_unix":5,"pomodoro":null})"));
    EXPECT_EQ(status.now_unix, 5u);
    EXPECT_FALSE(status.password_set);
    EXPECT_FALSE(status.unlocked);
    EXPECT_TRUE(status.allowance_used.empty());
    EXPECT_TRUE(status.allowance.empty());
    EXPECT_FALSE(status.pomodoro);
    EXPECT_EQ(status.settings, Settings{});
    EXPECT_FALSE(status.instant_breaks_degraded);
    EXPECT_EQ(status.health, Health{});
    // The array form: optional fields left out take their defaults too.
    const auto short_form = std::get<response::Status>(decode_reply(R"(["status",[],9,true])"));
    EXPECT_EQ(short_form.now_unix, 9u);
    EXPECT_TRUE(short_form.password_set);
}

TEST(ReplyEnvelope, StatusRendersInOneLine) {
    const Response reply = decode_reply(
        R"({"result":"status","active":[],"now_unix":5,"health":{"daemon_version":"0.6.1","daemon_exe":"/usr/bin/wrenmoored"}})");
    EXPECT_EQ(
        diagnostic_text(reply),
        "Status { active: [], now_unix: 5, password_set: false, unlocked: false, allowance_used: "
        "[], allowance: [], pomodoro: None, settings: Settings { notifications: true, "
        "instant_breaks: true }, instant_breaks_degraded: false, health: Health { daemon_version: "
        "\"0.6.1\", daemon_exe: \"/usr/bin/wrenmoored\", install_kind: Unknown, nft: "
        "NotApplicable, hosts: NotApplicable, hosts_reapplies: 0, nft_reinstalls: 0, proxy: Off, "
        "browser_policies: [], startup_notes: [], last_error: None, last_error_unix: None } }");
}

// ---- Tagged values ------------------------------------------------------------------------

TEST(TaggedValues, AllowancePolicy) {
    const auto policy = [](std::string_view text, const DecodeOptions& opt = reply_options) {
        return deserialize_allowance_policy(json::parse(text), opt);
    };
    EXPECT_EQ(policy(R"({"kind":"per_day","secs":600})"), AllowancePolicy::per_day(600));
    EXPECT_EQ(policy(R"({"secs":600,"x":[{}],"kind":"per_day"})"), AllowancePolicy::per_day(600));
    EXPECT_EQ(policy(R"({"kind":"none","secs":600})"), AllowancePolicy::none());
    EXPECT_EQ(policy(R"({"kind":1,"secs":600})"), AllowancePolicy::per_day(600));
    EXPECT_EQ(policy(R"(["per_day",600])"), AllowancePolicy::per_day(600));
    EXPECT_EQ(policy(R"(["rolling_window",60,3600])"), AllowancePolicy::rolling_window(60, 3600));
    expect_errors(
        {
            {R"({"kind":"per_day"})", "missing field `secs`"},
            {R"({"kind":"rolling_window"})", "missing field `secs`"},
            {R"({"kind":"rolling_window","secs":1})", "missing field `window_secs`"},
            {R"({"secs":1})", "missing field `kind`"},
            {R"({"kind":"none","kind":"none"})", "duplicate field `kind`"},
            {R"({"kind":"per_day","secs":1,"secs":2})", "duplicate field `secs`"},
            {R"({"kind":"Per_Day","secs":1})",
             "unknown variant `Per_Day`, expected one of `none`, `per_day`, `rolling_window`, "
             "`per_break`"},
            {R"({"kind":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
            {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
            {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
            {R"({"kind":"per_day","secs":-1})", "invalid value: integer `-1`, expected u64"},
            {R"("per_day")",
             "invalid type: string \"per_day\", expected internally tagged enum AllowancePolicy"},
            {"[]", "missing field `kind`"},
            {R"(["none",1])", "invalid length 1, expected 0 elements in sequence"},
            {R"(["rolling_window",1])",
             "invalid length 1, expected struct variant AllowancePolicy::RollingWindow with 2 "
             "elements"},
            {R"(["per_day",1,2])", "invalid length 2, expected 1 element in sequence"},
            // A bad value is reported before a bad length.
            {R"(["per_day","x",2])", "invalid type: string \"x\", expected u64"},
        },
        [](const json::Value& v) { deserialize_allowance_policy(v); });
}

TEST(TaggedValues, HealthTagsFallBackToUnknownButNotForAMissingOrMistypedTag) {
    const auto nft = [](std::string_view t) { return deserialize_nft_status(json::parse(t)); };
    EXPECT_EQ(nft(R"({"kind":"weird"})").kind, NftStatus::Kind::Unknown);
    EXPECT_EQ(nft(R"({"kind":9})").kind, NftStatus::Kind::Unknown);
    EXPECT_EQ(nft(R"({"kind":"failed"})"), (NftStatus{NftStatus::Kind::Failed, ""}));
    EXPECT_EQ(nft(R"({"reason":"x","kind":"stale_table"})"),
              (NftStatus{NftStatus::Kind::StaleTable, "x"}));
    const auto hosts = deserialize_hosts_lock_status(json::parse(R"({"kind":"new_thing"})"));
    EXPECT_EQ(hosts.kind, HostsLockStatus::Kind::Unknown);
    const auto state = [](std::string_view t) {
        return deserialize_browser_policy_state(json::parse(t));
    };
    EXPECT_EQ(state(R"({"kind":"failed"})"),
              (BrowserPolicyState{BrowserPolicyState::Kind::Failed, PolicyFailKind::Unknown, ""}));
    EXPECT_EQ(state(R"({"kind":"failed","fail_kind":"weird","reason":"r"})"),
              (BrowserPolicyState{BrowserPolicyState::Kind::Failed, PolicyFailKind::Unknown, "r"}));
    EXPECT_EQ(state(R"({"kind":"failed","fail_kind":"read_only_fs"})").fail_kind,
              PolicyFailKind::ReadOnlyFs);
    const auto proxy = [](std::string_view t) { return deserialize_proxy_state(json::parse(t)); };
    EXPECT_EQ(proxy(R"("weird")"), ProxyState::Unknown);
    EXPECT_EQ(proxy(R"({"holding":null})"), ProxyState::Holding);
    EXPECT_EQ(deserialize_install_kind(json::parse(R"("snap")")), InstallKind::Unknown);
    expect_errors(
        {
            {R"({"reason":"x"})", "missing field `kind`"},
            {R"({"kind":null})", "invalid type: null, expected variant identifier"},
            {R"({"kind":"failed","reason":"a","reason":"b"})", "duplicate field `reason`"},
            {R"({"kind":"failed","reason":5})", "invalid type: integer `5`, expected a string"},
        },
        [](const json::Value& v) { deserialize_nft_status(v); });
    expect_errors(
        {
            {"3", "invalid type: integer `3`, expected string or map"},
            {"{}", "invalid value: map, expected map with a single key"},
            {R"({"off":1})", "invalid type: integer `1`, expected unit"},
        },
        [](const json::Value& v) { deserialize_proxy_state(v); });
}

TEST(TaggedValues, PlainTextModelValuesHaveNoFallback) {
    expect_errors({{R"("rest")", "unknown variant `rest`, expected `focus` or `break`"}},
                  [](const json::Value& v) { deserialize_pomodoro_phase(v); });
    EXPECT_EQ(deserialize_session_origin(json::parse(R"("schedule")")), SessionOrigin::Schedule);
    expect_errors(
        {
            {R"({"kind":"schedule","schedule_id":3})",
             "invalid value: map, expected map with a single key"},
            {R"("later")",
             "unknown variant `later`, expected one of `manual`, `schedule`, `pomodoro`"},
        },
        [](const json::Value& v) { deserialize_session_origin(v); });
    expect_errors({{R"("strict")",
                    "unknown variant `strict`, expected one of `normal`, `password_breaks`, "
                    "`challenge_breaks`"}},
                  [](const json::Value& v) { deserialize_lock_mode(v); });
}

TEST(TaggedValues, ArgumentModeTakesNamesOnly) {
    const json::Value numeric = json::parse(R"([{"kind":0,"path":"/usr/bin/x"}])");
    EXPECT_EQ(deserialize_app_matchers(numeric),
              (std::vector<AppMatcher>{{MatcherKind::ExePath, "/usr/bin/x"}}));
    EXPECT_EQ(value_error(
                  R"([{"kind":0,"path":"/usr/bin/x"}])",
                  [](const json::Value& v) { deserialize_app_matchers(v, page_argument_options); }),
              "invalid type: integer `0`, expected variant identifier");
    const json::Value unit_map = json::parse(R"({"normal":{}})");
    EXPECT_EQ(deserialize_lock_mode(unit_map), LockMode::Normal);
    EXPECT_EQ(
        value_error(R"({"normal":{}})",
                    [](const json::Value& v) { deserialize_lock_mode(v, page_argument_options); }),
        "invalid type: map, expected unit");
}

TEST(TaggedValues, AppMatcherList) {
    expect_errors(
        {
            {R"(["/usr/bin/x"])",
             "invalid type: string \"/usr/bin/x\", expected internally tagged enum AppMatcher"},
            {R"([{"kind":"basename","name":"a"},{"kind":"cmdline"}])", "missing field `contains`"},
            {R"({"kind":"basename","name":"a"})", "invalid type: map, expected a sequence"},
            {R"([["exe_path"]])",
             "invalid length 0, expected struct variant AppMatcher::ExePath with 1 element"},
        },
        [](const json::Value& v) { deserialize_app_matchers(v); });
}

// ---- Records ------------------------------------------------------------------------------

TEST(Records, DefaultsOfBlockSettingsHealth) {
    const Block b = deserialize_block(json::parse(R"({"id":1,"name":"W","domains":[],"apps":[]})"));
    EXPECT_EQ(b.allowance_secs_per_day, 0u);
    EXPECT_FALSE(b.allowance);
    EXPECT_EQ(b.lock, LockMode::Normal);
    EXPECT_EQ(deserialize_block(json::parse(R"([1,"W",["a.com"],[]])")).domains,
              std::vector<std::string>{"a.com"});
    EXPECT_EQ(deserialize_settings(json::parse("{}")), Settings{});
    EXPECT_EQ(deserialize_settings(json::parse(R"({"notifications":false})")),
              (Settings{false, true}));
    EXPECT_EQ(deserialize_settings(json::parse("[false]")), (Settings{false, true}));
    EXPECT_EQ(deserialize_health(json::parse("{}")), Health{});
    EXPECT_EQ(deserialize_browser_policy_status_list(json::parse("[{}]")),
              std::vector<BrowserPolicyStatus>{BrowserPolicyStatus{}});
    const ActiveBlock a = deserialize_active_block(json::parse(
        R"({"block":[0,"W",[],[]],"started_at_unix":1,"ends_at_unix":2,"break_until_unix":null})"));
    EXPECT_EQ(a.originator, Originator{});
    EXPECT_FALSE(a.break_until_unix);
    EXPECT_FALSE(a.apps_enforced);
    const DayStat d = deserialize_day_stat_list(json::parse("[[-3,0,0,0,0,0,0]]")).at(0);
    EXPECT_EQ(d.day, -3);
}

TEST(Records, TheBlocksAllowanceIsLenientElsewhereStrict) {
    for (const char* allowance : {R"({"kind":"weird"})", "7", R"({"kind":"per_day"})", R"("x")"}) {
        SCOPED_TRACE(allowance);
        const std::string block =
            std::string(R"({"id":0,"name":"W","domains":[],"apps":[],"allowance":)") + allowance +
            "}";
        EXPECT_FALSE(deserialize_block(json::parse(block)).allowance);
        EXPECT_FALSE(deserialize_block(json::parse(block), page_argument_options).allowance);
    }
    // The argument's allowance is read as a reply value: numeric tags count.
    const json::Value numeric = json::parse(
        R"({"id":0,"name":"W","domains":[],"apps":[],"allowance":{"kind":3,"secs":5}})");
    EXPECT_EQ(deserialize_block(numeric, page_argument_options).allowance,
              AllowancePolicy::per_break(5));
    expect_errors(
        {{R"({"block":[0,"W",[],[]],"started_at_unix":1,"ends_at_unix":2,"allowance":{"kind":"weird"}})",
          "unknown variant `weird`, expected one of `none`, `per_day`, `rolling_window`, "
          "`per_break`"}},
        [](const json::Value& v) { deserialize_active_block(v); });
    expect_errors(
        {{R"([{"block_id":1,"policy":7,"budget_secs":1,"remaining_secs":1,"next_free_secs":0}])",
          "invalid type: integer `7`, expected internally tagged enum AllowancePolicy"}},
        [](const json::Value& v) { deserialize_allowance_status_list(v); });
}

TEST(Records, AllowanceStatusReadsItsViewAfterItsOwnKeys) {
    const auto list = deserialize_allowance_status_list(json::parse(
        R"([{"remaining_secs":2,"policy":{"kind":"none"},"budget_secs":3,"block_id":1,"next_free_secs":0}])"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].block_id, 1u);
    EXPECT_EQ(list[0].view, (AllowanceView{3, 2, std::nullopt, 0}));
    expect_errors(
        {
            {R"([{"block_id":1,"policy":{"kind":"none"},"budget_secs":1,"remaining_secs":1}])",
             "missing field `next_free_secs`"},
            {R"([{"block_id":1,"budget_secs":1,"budget_secs":1}])", "missing field `policy`"},
            {R"([{"block_id":1,"policy":{"kind":"none"},"budget_secs":1,"budget_secs":1}])",
             "duplicate field `budget_secs`"},
            {R"([[1,{"kind":"none"},1,1,null,0]])",
             "invalid type: sequence, expected struct AllowanceStatus"},
        },
        [](const json::Value& v) { deserialize_allowance_status_list(v); });
}

TEST(Records, Refusals) {
    const Reader block = [](const json::Value& v) { deserialize_block(v); };
    expect_errors(
        {
            {R"({"id":0,"name":"a","name":"a","domains":[],"apps":[]})", "duplicate field `name`"},
            {R"({"id":0,"Name":"a","domains":[],"apps":[]})", "missing field `name`"},
            {R"({"id":0,"name":"a","domains":[]})", "missing field `apps`"},
            {R"([0,"a"])", "invalid length 2, expected struct Block with 7 elements"},
            {R"([0,"a",[],[],0,null,"normal",1])",
             "invalid length 8, expected 7 elements in sequence"},
            {"5", "invalid type: integer `5`, expected struct Block"},
            {R"({"id":0,"name":"a","domains":[],"apps":[],"lock":"strict"})",
             "unknown variant `strict`, expected one of `normal`, `password_breaks`, "
             "`challenge_breaks`"},
        },
        block);
    expect_errors(
        {
            {R"([{"block_id":1,"day":1,"used_secs":-1}])",
             "invalid value: integer `-1`, expected u64"},
            {R"([{"block_id":1,"day":1,"used_secs":18446744073709551616}])",
             "invalid type: floating point `1.8446744073709552e19`, expected u64"},
            {R"([{"block_id":1,"day":1.5,"used_secs":1}])",
             "invalid type: floating point `1.5`, expected i64"},
            {"[5]", "invalid type: integer `5`, expected struct AllowanceLedger"},
            {"null", "invalid type: null, expected a sequence"},
        },
        [](const json::Value& v) { deserialize_allowance_ledger_list(v); });
    expect_errors(
        {
            {R"([[1,"s",1,256,0,1,true]])", "invalid value: integer `256`, expected u8"},
            {R"([[1,"s",1,1,65536,1,true]])", "invalid value: integer `65536`, expected u16"},
            {R"([[1,"s",1,1,0,1]])", "invalid length 6, expected struct Schedule with 7 elements"},
            {R"([{"id":1,"name":"s","block_id":1,"days":1,"start_minute":0,"duration_minutes":1}])",
             "missing field `enabled`"},
        },
        [](const json::Value& v) { deserialize_schedule_list(v); });
    expect_errors(
        {{R"([1,"focus",1,4294967296,1])", "invalid value: integer `4294967296`, expected u32"}},
        [](const json::Value& v) { deserialize_pomodoro_status(v); });
    expect_errors(
        {
            {R"({"notifications":1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"notifications":null})", "invalid type: null, expected a boolean"},
            {"[true,true,true]", "invalid length 3, expected 2 elements in sequence"},
        },
        [](const json::Value& v) { deserialize_settings(v); });
    expect_errors(
        {
            {R"({"browser_policies":null})", "invalid type: null, expected a sequence"},
            {R"({"startup_notes":["a",1]})", "invalid type: integer `1`, expected a string"},
            {R"({"hosts_reapplies":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
        },
        [](const json::Value& v) { deserialize_health(v); });
    expect_errors(
        {{R"([{"block_id":1,"name":"W","started_at_unix":1,"ended_at_unix":2,"origin":"manual","duration_secs":1.5}])",
          "invalid type: floating point `1.5`, expected u64"}},
        [](const json::Value& v) { deserialize_focus_session_list(v); });
}

}  // namespace
}  // namespace wm::gui
