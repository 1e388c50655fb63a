// The readers of the daemon's replies: one table of reply bodies sent by a stand-in daemon and
// read through the real client, then the tagged values and records as the page's arguments
// reach them.

#include "gui/commands/reply_decode.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <random>
#include <string>

#include "core/error.hpp"
#include "gui/commands/client.hpp"
#include "gui/commands/render.hpp"
#include "gui/fake_daemon.hpp"

namespace wm::gui {
namespace {

using Reader = std::function<void(const json::Value&)>;

// Returns the refusal message of `read` for this text, or "<ok>" when it accepts. Whatever value
// the reader builds is dropped; callers that care about the value check it separately.
std::string value_error(std::string_view text, const Reader& read) {
    // Parsing stays outside the try, so malformed text leaves as a json::SyntaxError and is not
    // mistaken for a refusal. Callers therefore need to pass well-formed JSON; the random test at
    // the end parses its record first for this reason.
    const json::Value v = json::parse(text);
    try {
        read(v);
        // The angle brackets keep this marker apart from the wording of the refusals, so an
        // accepted input cannot match an expected message.
        return "<ok>";
    } catch (const json::DecodeError& e) {
        return e.message;
    }
}

// An input text and the exact text it must give. For expect_errors that is a bare refusal message;
// for the client table it is either "ok " plus a rendering or the client's error text.
struct Case {
    std::string input;
    std::string expected;
};

// Compares whole messages, not fragments, so a changed word in a refusal fails here. An input that
// the reader accepts yields "<ok>" and fails as well.
void expect_errors(const std::vector<Case>& cases, const Reader& read) {
    for (const Case& c : cases) {
        // Puts the JSON text into a failure's output, since the loop uses the same source line for
        // all the cases.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(value_error(c.input, read), c.expected);
    }
}

// ---- Replies through the client -----------------------------------------------------------

const std::string kVariants =
    "one of `ok`, `blocks`, `status`, `added`, `schedules`, `break_challenge`, `usage_stats`, "
    "`error`";

// What a health report shows when the reply has no `health` member, or has an empty one. The
// table's health cases replace single parts of this text, so a part must be spelt exactly as it
// stands here to be found.
const std::string kEmptyHealth =
    "Health { daemon_version: \"\", daemon_exe: \"\", install_kind: Unknown, nft: NotApplicable, "
    "hosts: NotApplicable, hosts_reapplies: 0, nft_reinstalls: 0, proxy: Off, browser_policies: "
    "[], startup_notes: [], last_error: None, last_error_unix: None }";

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
    // Only the first occurrence counts, so a short `from` that also appears earlier in the text
    // would change the wrong place. That is why callers pass the field name along with its value,
    // as in `nft: NotApplicable`.
    const size_t at = text.find(from);
    // A missing `from` gives a text that matches no rendering and names what was sought. Returning
    // `text` unchanged would let an expectation go stale without showing why the comparison fails.
    if (at == std::string::npos) return "<" + std::string(from) + " not in " + text + ">";
    // `text` was taken by value, so the replacement works on this function's own copy and shared
    // constants such as kEmptyHealth stay as they are.
    return text.replace(at, from.size(), to);
}

// A status reply holding only `active`, `now_unix` and the given members, and its rendering.
std::string status_body(std::string_view members = "", std::string_view active = "[]") {
    // `members` is pasted straight after the 5, so it has to bring its own leading comma:
    // `,"pomodoro":null` gives `"now_unix":5,"pomodoro":null}`. `active` is pasted as raw JSON
    // too, which lets a case put `null` where a list belongs.
    return R"({"result":"status","active":)" + std::string(active) + R"(,"now_unix":5)" +
           std::string(members) + "}";
}
std::string status_shown(std::string_view active = "[]", std::string_view health = kEmptyHealth,
                         std::string_view allowance = "[]", std::string_view settings = "") {
    // The fixed parts spell out the defaults expected for members that status_body leaves out.
    // `active`, `health` and `allowance` replace whole values, brackets or type name included,
    // while `settings` is only the text between the braces, and an empty one stands for both
    // switches being true.
    return "ok Status { active: " + std::string(active) +
           ", now_unix: 5, password_set: false, unlocked: false, allowance_used: [], allowance: " +
           std::string(allowance) + ", pomodoro: None, settings: Settings { " +
           std::string(settings.empty() ? "notifications: true, instant_breaks: true" : settings) +
           " }, instant_breaks_degraded: false, health: " + std::string(health) + " }";
}
std::string health_shown(std::string_view from, std::string_view to) {
    // Applies the change to the health text before it is placed in the status. Searching the
    // complete status instead could hit an equal piece outside the health report.
    return status_shown("[]", with(kEmptyHealth, from, to));
}

// Bodies nested `levels` deep, the body's own object counting as the first level.
std::string nested(int levels) {
    // The object counts as one level, so `levels - 1` arrays are opened: nested(3) gives
    // `{"result":"ok","x":[[]]}`. Values below 2 do not work, since `x` would be left without a
    // value. The prefix up to the first bracket is 19 characters, so in nested(128) the 127th
    // bracket, which opens level 128, stands at column 146, the position the table expects.
    return R"({"result":"ok","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
}

// Sends the bodies over a socket and through the client's request coroutine, so the table covers
// reading and decoding together, along with the "read: " prefix that the client's error text
// carries and a decoder's own message lacks.
TEST(Replies, OneTableThroughTheClient) {
    // Declared before the daemon so that it is destroyed after it: locals go in reverse order, and
    // the socket lies inside this directory.
    testing::ScratchDir dir;
    const std::string path = dir.path() / "sock";
    testing::FakeDaemon daemon(path);
    // Holds just the four members a block cannot do without. The rendering below then shows what
    // is filled in: an allowance of 0 seconds per day, no allowance policy, and the normal lock,
    // which is rendered as `Unlocked`.
    const std::string block4 = R"({"id":1,"name":"W","domains":["a.com"],"apps":[]})";
    const std::string block_shown =
        "Block { id: 1, name: \"W\", domains: [\"a.com\"], apps: [], allowance_secs_per_day: 0, "
        "allowance: None, lock: Unlocked }";
    // An active block with its three required members; the originator, break time, app
    // enforcement, lock and allowance come from defaults, as the rendering after it shows.
    const std::string active_min =
        R"([{"block":)" + block4 + R"(,"started_at_unix":1,"ends_at_unix":2}])";
    const std::string active_shown = "[ActiveBlock { block: " + block_shown +
                                     ", started_at_unix: 1, ends_at_unix: 2, originator: Manual, "
                                     "break_until_unix: None, apps_enforced: false, lock: "
                                     "Unlocked, allowance: None }]";
    // Successes read "ok " plus the rendering, failures the client's message. Columns count from 1
    // and name the last character read: in `{"result":"Status"}` the prefix takes 10 characters
    // and the quoted tag 8, hence column 18. Failures of the tag lookup and of the JSON syntax
    // have a position, failures inside a field do not. When a body has several faults, the
    // expected message also fixes which one wins: `"id":"x"` followed by an unfinished list
    // reports the list.
    const std::vector<Case> cases = {
        // The envelope, in its object and array forms, the tag anywhere.
        {R"({"result":"ok"})", "ok Ok"},
        {R"({"result":"ok","extra":[1,{"a":null}]})", "ok Ok"},
        {R"({"message":"settings are locked","result":"error"})",
         "ok Error { message: \"settings are locked\" }"},
        {R"({"id":9,"result":"added"})", "ok Added { id: 9 }"},
        {R"(["added",7])", "ok Added { id: 7 }"},
        {"{\"result\":\"added\",\"id\":3}\n\r\t ", "ok Added { id: 3 }"},
        {R"(["status",[],9,true])", with(with(status_shown(), "now_unix: 5", "now_unix: 9"),
                                         "password_set: false", "password_set: true")},
        // Envelope failures carry the position.
        {R"({"result":"Status"})",
         "read: unknown variant `Status`, expected " + kVariants + " at line 1 column 18"},
        {R"({"result":"ok","result":"ok"})", "read: duplicate field `result` at line 1 column 23"},
        {R"({"result":5})",
         "read: invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        {R"({"result":1.5})",
         "read: invalid type: floating point `1.5`, expected variant identifier at line 1 column "
         "13"},
        {R"({"result":[1]})",
         "read: invalid type: sequence, expected variant identifier at line 1 column 10"},
        {R"({"result":{"a":1}})",
         "read: invalid type: map, expected variant identifier at line 1 column 10"},
        {R"("ok")",
         "read: invalid type: string \"ok\", expected internally tagged enum Response at line 1 "
         "column 4"},
        {"null",
         "read: invalid type: null, expected internally tagged enum Response at line 1 column 4"},
        {R"({"id":1})", "read: missing field `result` at line 1 column 8"},
        {"[]", "read: missing field `result` at line 1 column 2"},
        {R"(["added"])",
         "read: invalid length 0, expected struct variant Response::Added with 1 element"},
        {R"(["added",7,8])", "read: invalid length 2, expected 1 element in sequence"},
        {R"(["ok",1])", "read: invalid length 1, expected 0 elements in sequence"},
        {R"(["usage_stats",[0,0,0,0]])",
         "read: invalid length 1, expected struct variant Response::UsageStats with 5 elements"},
        // The tag is looked up the moment it is read: what follows it is never reached.
        {R"({"result":"nope","x":[)",
         "read: unknown variant `nope`, expected " + kVariants + " at line 1 column 16"},
        {R"(["nope",[)",
         "read: unknown variant `nope`, expected " + kVariants + " at line 1 column 7"},
        {R"({"result":"ok","result":[)", "read: duplicate field `result` at line 1 column 23"},
        {R"({"result":[1,)",
         "read: invalid type: sequence, expected variant identifier at line 1 column 10"},
        {R"({"x":[,"result":"ok"})", "read: expected value at line 1 column 7"},
        // Unknown members are skipped, but must be well-formed.
        {R"({"result":"ok","x":[1,2})", "read: expected `,` or `]` at line 1 column 24"},
        // Field failures carry no position, and outrank nothing but missing fields and what
        // follows the value.
        {R"({"result":"added"})", "read: missing field `id`"},
        {R"({"result":"added","id":1,"id":2})", "read: duplicate field `id`"},
        {R"({"result":"added","id":-1})", "read: invalid value: integer `-1`, expected u64"},
        {R"({"result":"added","id":"3"})", "read: invalid type: string \"3\", expected u64"},
        {R"({"result":"added"} x)", "read: missing field `id`"},
        {R"({"result":"added","id":"x","y":[)",
         "read: EOF while parsing a list at line 1 column 32"},
        {R"({"result":"added","id":"x","result":"ok"})",
         "read: duplicate field `result` at line 1 column 35"},
        {R"({"result":"ok"}x)", "read: trailing characters at line 1 column 16"},
        {"", "read: EOF while parsing a value at line 1 column 0"},
        // Found values: numbers of no integer kind as the shortest double, strings escaped.
        {R"({"result":"added","id":2.0})",
         "read: invalid type: floating point `2.0`, expected u64"},
        {R"({"result":"added","id":0.5})",
         "read: invalid type: floating point `0.5`, expected u64"},
        {R"({"result":"added","id":1e20})",
         "read: invalid type: floating point `1e20`, expected u64"},
        {R"({"result":"added","id":15e-8})",
         "read: invalid type: floating point `1.5e-7`, expected u64"},
        {R"({"result":"added","id":18446744073709551616})",
         "read: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"result":"added","id":-9223372036854775809})",
         "read: invalid type: floating point `-9.223372036854776e18`, expected u64"},
        {R"({"result":"added","id":"a\t\"b\\\u0000\u0007\u00e9"})",
         "read: invalid type: string \"a\\t\\\"b\\\\\\0\\u{7}é\", expected u64"},
        // The status reply and its defaults.
        {status_body(), status_shown()},
        {status_body(R"(,"pomodoro":null)"), status_shown()},
        {R"({"result":"status","now_unix":5})", "read: missing field `active`"},
        {R"({"result":"status"})", "read: missing field `active`"},
        {status_body(R"(,"password_set":1)"),
         "read: invalid type: integer `1`, expected a boolean"},
        {status_body("", "null"), "read: invalid type: null, expected a sequence"},
        {R"({"result":"usage_stats","totals":[0,0,0,0],"sessions":[],"days":[],"current_streak":4294967296,"longest_streak":0})",
         "read: invalid value: integer `4294967296`, expected u32"},
        // The health report's fallbacks to unknown, and where they stop.
        {status_body(R"(,"health":{"nft":{"kind":"quantum"}})"),
         health_shown("nft: NotApplicable", "nft: Unknown")},
        {status_body(R"(,"health":{"nft":{"kind":9}})"),
         health_shown("nft: NotApplicable", "nft: Unknown")},
        {status_body(R"(,"health":{"nft":{"kind":"failed"}})"),
         health_shown("nft: NotApplicable", "nft: Failed { reason: \"\" }")},
        {status_body(R"(,"health":{"hosts":{"kind":"sealed","reason":"x"}})"),
         health_shown("hosts: NotApplicable", "hosts: Unknown")},
        {status_body(R"(,"health":{"proxy":"warp","install_kind":"snap"})"),
         with(health_shown("proxy: Off", "proxy: Unknown"), "install_kind: Unknown",
              "install_kind: Unknown")},
        {status_body(R"(,"health":{"proxy":{"holding":null}})"),
         health_shown("proxy: Off", "proxy: Holding")},
        {status_body(
             R"(,"health":{"browser_policies":[{},{"state":{"kind":"failed","fail_kind":"weird","reason":"r"}},{"state":{"kind":"burnt"}}]})"),
         health_shown("browser_policies: []",
                      "browser_policies: [BrowserPolicyStatus { browser: \"\", path: \"\", state: "
                      "Unknown, since_unix: 0 }, BrowserPolicyStatus { browser: \"\", path: \"\", "
                      "state: Failed { kind: Unknown, reason: \"r\" }, since_unix: 0 }, "
                      "BrowserPolicyStatus { browser: \"\", path: \"\", state: Unknown, "
                      "since_unix: 0 }]")},
        {status_body(R"(,"health":{"nft":{"reason":"x"}})"), "read: missing field `kind`"},
        {status_body(R"(,"health":{"nft":{"kind":null}})"),
         "read: invalid type: null, expected variant identifier"},
        {status_body(R"(,"health":{"nft":{"kind":"ok","kind":"ok"}})"),
         "read: duplicate field `kind`"},
        {status_body(R"(,"health":{"nft":"ok"})"),
         "read: invalid type: string \"ok\", expected internally tagged enum NftStatus"},
        {status_body(R"(,"health":{"proxy":3})"),
         "read: invalid type: integer `3`, expected string or map"},
        {status_body(R"(,"health":{"proxy":{}})"),
         "read: invalid value: map, expected map with a single key"},
        {status_body(R"(,"health":{"browser_policies":[{"state":{"kind":[]}}]})"),
         "read: invalid type: sequence, expected variant identifier"},
        {status_body(R"(,"health":{"browser_policies":null})"),
         "read: invalid type: null, expected a sequence"},
        // Record defaults.
        {R"({"result":"blocks","blocks":[)" + block4 + "]}",
         "ok Blocks { blocks: [" + block_shown + "] }"},
        {R"({"result":"blocks","blocks":[[1,"W",["a.com"],[],0,{"kind":"weird"}]]})",
         "ok Blocks { blocks: [" + block_shown + "] }"},
        {status_body("", active_min), status_shown(active_shown)},
        {status_body(R"(,"settings":{"notifications":false},"health":{})"),
         status_shown("[]", kEmptyHealth, "[]", "notifications: false, instant_breaks: true")},
        {status_body(
             R"(,"allowance":[{"block_id":1,"policy":{"kind":"per_day","secs":60},"budget_secs":60,"remaining_secs":30,"next_free_secs":0}])"),
         status_shown("[]", kEmptyHealth,
                      "[AllowanceStatus { block_id: 1, policy: PerDay { secs: 60 }, view: "
                      "AllowanceView { budget_secs: 60, remaining_secs: 30, next_free_unix: None, "
                      "next_free_secs: 0 } }]")},
        // A block's allowance is lenient, an active block's strict.
        {status_body("",
                     R"([{"block":)" + block4 +
                         R"(,"started_at_unix":1,"ends_at_unix":2,"allowance":{"kind":"weird"}}])"),
         "read: unknown variant `weird`, expected one of `none`, `per_day`, `rolling_window`, "
         "`per_break`"},
        // Length texts of records.
        {R"({"result":"blocks","blocks":[[1,"W"]]})",
         "read: invalid length 2, expected struct Block with 7 elements"},
        {R"({"result":"blocks","blocks":[[1,"W",[],[],0,null,"normal",1]]})",
         "read: invalid length 8, expected 7 elements in sequence"},
        {R"({"result":"blocks","blocks":[5]})",
         "read: invalid type: integer `5`, expected struct Block"},
        {status_body(R"(,"allowance":[[1,{"kind":"none"},1,1,null,0]])"),
         "read: invalid type: sequence, expected struct AllowanceStatus"},
        {R"({"result":"schedules","schedules":[[1,"s",1,256,0,1,true]]})",
         "read: invalid value: integer `256`, expected u8"},
        // Nesting: 127 levels are read, 128 are not.
        {nested(127), "ok Ok"},
        {nested(128), "read: recursion limit exceeded at line 1 column 146"},
    };
    for (const Case& c : cases) {
        // Cuts the trace to 120 characters, which keeps the deeply nested bodies from flooding the
        // output.
        SCOPED_TRACE(c.input.substr(0, 120));
        // The answer has to be in place before the request runs, because the daemon sends it in
        // response.
        daemon.reply(c.input);
        // A new context for each case: once run() has returned for lack of work the context is
        // stopped, and reusing it would need a restart() first.
        asio::io_context io;
        // The same GetStatus request goes out whatever the reply's kind, so expectations such as
        // "ok Added" also show that the client decodes by the reply's own tag and not by what was
        // asked. Nothing runs yet at this point; the coroutine only starts inside io.run().
        auto done = asio::co_spawn(io, request(request::GetStatus{}, path), asio::use_future);
        io.run();
        // run() returned only after the coroutine had finished, so the future is ready and get()
        // does not block. An exception that escaped the coroutine would be rethrown here and fail
        // the test.
        const RequestResult r = done.get();
        // `response` is dereferenced only when the result is ok; otherwise the error text is
        // compared.
        EXPECT_EQ(r.ok() ? "ok " + diagnostic_text(*r.response) : r.error, c.expected);
    }
}

// Calls decode_reply directly, with no client in between, so the expected text has no "ok " in
// front. It is written out in full, independent of the helpers above, which would otherwise share
// a mistake with the expectations they build.
TEST(Replies, TheExampleRenderingOfAStatus) {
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

// Covers both orders of tag and list. With the tag first the reader knows the kind of reply when
// the list begins; with the tag last it meets the list before knowing what it holds. The order
// must not show in the result.
TEST(Replies, ALongListIsDecodedAsItArrives) {
    // Ten thousand blocks after the tag, and the same list before it: one result.
    std::string list;
    // The ids run from 0 to 9999, so a lost, repeated or reordered block makes the comparisons
    // below fail. The comma goes before each element except the first.
    for (int k = 0; k < 10000; ++k)
        list += std::string(k ? "," : "") + R"({"id":)" + std::to_string(k) +
                R"(,"name":"b","domains":["a.com","b.org"],"apps":[]})";
    // std::get throws if the reply decoded to another kind, which ends the test instead of
    // comparing the wrong thing.
    const auto first =
        std::get<response::Blocks>(decode_reply(R"({"result":"blocks","blocks":[)" + list + "]}"));
    const auto last = std::get<response::Blocks>(
        decode_reply(R"({"blocks":[)" + list + R"(],"result":"blocks"})"));
    // An ASSERT, because the lines below index element 9999 and must not run on a shorter list.
    ASSERT_EQ(first.blocks.size(), 10000u);
    EXPECT_EQ(first.blocks, last.blocks);
    // Comparing the two results with each other would not notice a fault common to both, so the
    // last block is also checked against known values.
    EXPECT_EQ(first.blocks[9999].id, 9999u);
    EXPECT_EQ(first.blocks[9999].domains, (std::vector<std::string>{"a.com", "b.org"}));
}

// ---- Tagged values ------------------------------------------------------------------------

TEST(TaggedValues, AllowancePolicy) {
    // Reads with the reply options unless a case passes others. These direct readers throw their
    // message without a position or a "read: " prefix.
    const auto policy = [](std::string_view text, const DecodeOptions& opt = reply_options) {
        return deserialize_allowance_policy(json::parse(text), opt);
    };
    EXPECT_EQ(policy(R"({"kind":"per_day","secs":600})"), AllowancePolicy::per_day(600));
    // The fields may come before the tag, and an unknown member is passed over, even one holding
    // nested values.
    EXPECT_EQ(policy(R"({"secs":600,"x":[{}],"kind":"per_day"})"), AllowancePolicy::per_day(600));
    // A variant without fields ignores `secs` as it would any unknown member; in the array form
    // the surplus element is refused, as the error cases show.
    EXPECT_EQ(policy(R"({"kind":"none","secs":600})"), AllowancePolicy::none());
    // Reply values may give the tag as an index in the order none, per_day, rolling_window,
    // per_break, counted from 0, so 1 is per_day.
    EXPECT_EQ(policy(R"({"kind":1,"secs":600})"), AllowancePolicy::per_day(600));
    EXPECT_EQ(policy(R"(["per_day",600])"), AllowancePolicy::per_day(600));
    // In the array form the tag comes first and the fields follow in a fixed order, here `secs`
    // and then `window_secs`. Swapping them would still decode, but to a different policy.
    EXPECT_EQ(policy(R"(["rolling_window",60,3600])"), AllowancePolicy::rolling_window(60, 3600));
    // With four variants, index 4 is the first one out of range and is refused as a value, while
    // -1 is refused as a type, since an index is unsigned. Lengths leave out the tag:
    // `["rolling_window",1]` has length 1 of 2. Repeated members are reported, which means the
    // parsed tree keeps both and the reader has to look for them.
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

// An unknown kind must not make the whole health report unreadable, so it becomes Unknown. That
// leniency covers only a tag that is present and is a name or an index.
TEST(TaggedValues, HealthTagsFallBackToUnknownButNotForAMissingOrMistypedTag) {
    const auto nft = [](std::string_view t) { return deserialize_nft_status(json::parse(t)); };
    EXPECT_EQ(nft(R"({"kind":"weird"})").kind, NftStatus::Kind::Unknown);
    // An index past the last variant falls back as well, whereas the allowance policy above
    // refuses index 4.
    EXPECT_EQ(nft(R"({"kind":9})").kind, NftStatus::Kind::Unknown);
    // A failure without a `reason` is accepted, and the reason is then empty.
    EXPECT_EQ(nft(R"({"kind":"failed"})"), (NftStatus{NftStatus::Kind::Failed, ""}));
    EXPECT_EQ(nft(R"({"reason":"x","kind":"stale_table"})"),
              (NftStatus{NftStatus::Kind::StaleTable, "x"}));
    const auto hosts = deserialize_hosts_lock_status(json::parse(R"({"kind":"new_thing"})"));
    EXPECT_EQ(hosts.kind, HostsLockStatus::Kind::Unknown);
    const auto state = [](std::string_view t) {
        return deserialize_browser_policy_state(json::parse(t));
    };
    // Two defaults apply at once: no `fail_kind` gives Unknown and no `reason` gives the empty
    // text, while the state itself stays Failed.
    EXPECT_EQ(state(R"({"kind":"failed"})"),
              (BrowserPolicyState{BrowserPolicyState::Kind::Failed, PolicyFailKind::Unknown, ""}));
    // The fallback stays within the inner kind: the state is still Failed and the reason survives.
    // Falling back for the whole state would lose the reason.
    EXPECT_EQ(state(R"({"kind":"failed","fail_kind":"weird","reason":"r"})"),
              (BrowserPolicyState{BrowserPolicyState::Kind::Failed, PolicyFailKind::Unknown, "r"}));
    EXPECT_EQ(state(R"({"kind":"failed","fail_kind":"read_only_fs"})").fail_kind,
              PolicyFailKind::ReadOnlyFs);
    const auto proxy = [](std::string_view t) { return deserialize_proxy_state(json::parse(t)); };
    EXPECT_EQ(proxy(R"("weird")"), ProxyState::Unknown);
    // A plain variant may also be written as a map with one key whose value is empty; `{"off":1}`
    // below is refused because 1 is not such a value.
    EXPECT_EQ(proxy(R"({"holding":null})"), ProxyState::Holding);
    EXPECT_EQ(deserialize_install_kind(json::parse(R"("snap")")), InstallKind::Unknown);
    // Where the fallback stops: no tag, or a null one, is an error and not Unknown. The fields of
    // a known kind stay strict too, so a repeated or non-text `reason` is refused, although a
    // missing one is allowed.
    expect_errors(
        {
            {R"({"reason":"x"})", "missing field `kind`"},
            {R"({"kind":null})", "invalid type: null, expected variant identifier"},
            {R"({"kind":"failed","reason":"a","reason":"b"})", "duplicate field `reason`"},
            {R"({"kind":"failed","reason":5})", "invalid type: integer `5`, expected a string"},
        },
        [](const json::Value& v) { deserialize_nft_status(v); });
    // The map form needs exactly one key. An empty map has no variant to name, so it is refused
    // and does not count as Unknown.
    expect_errors(
        {
            {"3", "invalid type: integer `3`, expected string or map"},
            {"{}", "invalid value: map, expected map with a single key"},
            {R"({"off":1})", "invalid type: integer `1`, expected unit"},
        },
        [](const json::Value& v) { deserialize_proxy_state(v); });
}

// The counterpart of the health test: an unknown name here is an error, because a guessed phase,
// origin or lock would be taken for a real one.
TEST(TaggedValues, PlainTextModelValuesHaveNoFallback) {
    // With two variants the message joins them by "or"; with three or more it lists them after
    // "one of".
    expect_errors({{R"("rest")", "unknown variant `rest`, expected `focus` or `break`"}},
                  [](const json::Value& v) { deserialize_pomodoro_phase(v); });
    EXPECT_EQ(deserialize_session_origin(json::parse(R"("schedule")")), SessionOrigin::Schedule);
    // A session's origin is a bare name. The tagged object with `kind` and `schedule_id`, which an
    // active block accepts for its originator, has two keys and so fails the single-key rule here.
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

// Each input is read twice, with the default options and with those for page arguments, so the two
// differ in nothing but the options.
TEST(TaggedValues, ArgumentModeTakesNamesOnly) {
    // Index 0 is the `exe_path` matcher, the first variant. The reply options accept it; the
    // page's options, below, demand the name.
    const json::Value numeric = json::parse(R"([{"kind":0,"path":"/usr/bin/x"}])");
    EXPECT_EQ(deserialize_app_matchers(numeric),
              (std::vector<AppMatcher>{{MatcherKind::ExePath, "/usr/bin/x"}}));
    EXPECT_EQ(value_error(
                  R"([{"kind":0,"path":"/usr/bin/x"}])",
                  [](const json::Value& v) { deserialize_app_matchers(v, page_argument_options); }),
              "invalid type: integer `0`, expected variant identifier");
    // An empty map passes as the empty content of a plain variant under the default options. The
    // page's options refuse the same text at the content, not at the name, so the message speaks
    // of a unit.
    const json::Value unit_map = json::parse(R"({"normal":{}})");
    EXPECT_EQ(deserialize_lock_mode(unit_map), LockMode::Normal);
    EXPECT_EQ(
        value_error(R"({"normal":{}})",
                    [](const json::Value& v) { deserialize_lock_mode(v, page_argument_options); }),
        "invalid type: map, expected unit");
}

TEST(TaggedValues, AppMatcherList) {
    // One bad element refuses the whole list: the second case begins with a valid matcher, yet the
    // error about `contains` is all that comes back. In the last case the tag is not counted, so
    // `["exe_path"]` has length 0.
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
    // Supplies the four required members only; the three checks below cover the remaining ones.
    const Block b = deserialize_block(json::parse(R"({"id":1,"name":"W","domains":[],"apps":[]})"));
    EXPECT_EQ(b.allowance_secs_per_day, 0u);
    EXPECT_FALSE(b.allowance);
    EXPECT_EQ(b.lock, LockMode::Normal);
    // The array form may stop early as long as the elements left out have defaults. Four elements
    // are enough for a block; `[0,"a"]`, refused further down, ends before `domains`, which has
    // none.
    EXPECT_EQ(deserialize_block(json::parse(R"([1,"W",["a.com"],[]])")).domains,
              std::vector<std::string>{"a.com"});
    // An empty object must equal a default-constructed Settings, which ties the reader's defaults
    // to those of the type. A default changed in one place alone fails here.
    EXPECT_EQ(deserialize_settings(json::parse("{}")), Settings{});
    EXPECT_EQ(deserialize_settings(json::parse(R"({"notifications":false})")),
              (Settings{false, true}));
    // The single element is `notifications`; `instant_breaks` is past the end of the array and
    // keeps its default of true.
    EXPECT_EQ(deserialize_settings(json::parse("[false]")), (Settings{false, true}));
    EXPECT_EQ(deserialize_health(json::parse("{}")), Health{});
    EXPECT_EQ(deserialize_browser_policy_status_list(json::parse("[{}]")),
              std::vector<BrowserPolicyStatus>{BrowserPolicyStatus{}});
    // The block inside is in array form while the record around it is an object, so the two forms
    // may be mixed. A null `break_until_unix` reads the same as an absent one.
    const ActiveBlock a = deserialize_active_block(json::parse(
        R"({"block":[0,"W",[],[]],"started_at_unix":1,"ends_at_unix":2,"break_until_unix":null})"));
    EXPECT_EQ(a.originator, Originator{});
    EXPECT_FALSE(a.break_until_unix);
    EXPECT_FALSE(a.apps_enforced);
    // The day is signed, so -3 must come through unchanged. The element is copied out, because the
    // list it comes from is a temporary that is gone after this statement.
    const DayStat d = deserialize_day_stat_list(json::parse("[[-3,0,0,0,0,0,0]]")).at(0);
    EXPECT_EQ(d.day, -3);
}

// Pins down the one place where a bad allowance is dropped without an error: inside a block. An
// active block's own allowance and the policy of an allowance status refuse the same kind of
// input.
TEST(Records, TheBlocksAllowanceIsLenientElsewhereStrict) {
    // Four ways to be wrong: an unknown kind, a number, a known kind lacking its `secs`, and plain
    // text. In all four the block is still read and just has no allowance.
    for (const char* allowance : {R"({"kind":"weird"})", "7", R"({"kind":"per_day"})", R"("x")"}) {
        SCOPED_TRACE(allowance);
        const std::string block =
            std::string(R"({"id":0,"name":"W","domains":[],"apps":[],"allowance":)") + allowance +
            "}";
        EXPECT_FALSE(deserialize_block(json::parse(block)).allowance);
        // The page's options are stricter about tags, but they do not turn a bad allowance into an
        // error either.
        EXPECT_FALSE(deserialize_block(json::parse(block), page_argument_options).allowance);
    }
    // The argument's allowance is read as a reply value: numeric tags count.
    const json::Value numeric = json::parse(
        R"({"id":0,"name":"W","domains":[],"apps":[],"allowance":{"kind":3,"secs":5}})");
    // Index 3 is per_break. If the page's options reached the allowance, the numeric tag would be
    // refused, and the leniency above would hide that by leaving the allowance empty.
    EXPECT_EQ(deserialize_block(numeric, page_argument_options).allowance,
              AllowancePolicy::per_break(5));
    // Here the bad allowance belongs to the active block and not to the block inside it, so the
    // error is passed on.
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

// The JSON is flat: the budget and remaining time stand beside `block_id` and `policy`, although
// in C++ they are grouped under `view`. The members arrive in mixed order here, since names alone
// decide where they go.
TEST(Records, AllowanceStatusReadsItsViewAfterItsOwnKeys) {
    const auto list = deserialize_allowance_status_list(json::parse(
        R"([{"remaining_secs":2,"policy":{"kind":"none"},"budget_secs":3,"block_id":1,"next_free_secs":0}])"));
    // An ASSERT, since element 0 is used below.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].block_id, 1u);
    // The values 3 and 2 differ, so a mix-up of budget and remaining time would show. The absent
    // `next_free_unix` becomes an empty optional, but `next_free_secs` is required.
    EXPECT_EQ(list[0].view, (AllowanceView{3, 2, std::nullopt, 0}));
    // The second case has two faults, a missing `policy` and a repeated `budget_secs`, and must
    // report the first: the record's own keys are settled before those of the view. Once a policy
    // is given, the repetition is reported. The flat record has no array form, so even a list of
    // six elements is refused by type, not by length.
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
    // Names are matched with their case, so `Name` is an unknown member and `name` counts as
    // missing. An array that is too short names the struct, one that is too long only the number
    // of elements. An unknown lock is refused, unlike a bad allowance in the same block.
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
    // -1 is an integer out of range, so it is an invalid value. 18446744073709551616 is 2 to the
    // 64th, one more than a u64 holds; the parser keeps it as a floating point number, so it is an
    // invalid type.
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
    // Each limit is tried one past its end: 256 for the u8 of `days`, 65536 for the u16 of
    // `start_minute`. A schedule has no defaults, so six of its seven elements are too few, and in
    // the object form `enabled` must be present.
    expect_errors(
        {
            {R"([[1,"s",1,256,0,1,true]])", "invalid value: integer `256`, expected u8"},
            {R"([[1,"s",1,1,65536,1,true]])", "invalid value: integer `65536`, expected u16"},
            {R"([[1,"s",1,1,0,1]])", "invalid length 6, expected struct Schedule with 7 elements"},
            {R"([{"id":1,"name":"s","block_id":1,"days":1,"start_minute":0,"duration_minutes":1}])",
             "missing field `enabled`"},
        },
        [](const json::Value& v) { deserialize_schedule_list(v); });
    // 4294967296 is 2 to the 32nd, the first value a u32 cannot hold; it must be refused and not
    // wrap round to 0.
    expect_errors(
        {{R"([1,"focus",1,4294967296,1])", "invalid value: integer `4294967296`, expected u32"}},
        [](const json::Value& v) { deserialize_pomodoro_status(v); });
    // A null is not the same as an absent member: leaving out `notifications` gives the default, a
    // null is a type error. Nor does 1 pass for true.
    expect_errors(
        {
            {R"({"notifications":1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"notifications":null})", "invalid type: null, expected a boolean"},
            {"[true,true,true]", "invalid length 3, expected 2 elements in sequence"},
        },
        [](const json::Value& v) { deserialize_settings(v); });
    // As in the settings, a default covers only an absent member: a null list is refused. One
    // wrong element fails the list, and with it the report.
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

// decode_reply reads each record from the text as it comes; the readers above read it from a
// tree. Records in many spoilt shapes must come out of both the same: the same value or the
// same refusal.
TEST(Records, ReadAsTheTextGoesTheyDecodeAsFromTheTree) {
    // A record and the text needed around it: `before + record + after` is a full reply for
    // decode_reply, while `record` alone is what the tree reader gets. `read` serves to obtain the
    // refusal and drops its value; `same` decodes the tree again and compares it with the record
    // inside the reply.
    struct Sample {
        std::string before, record, after;
        Reader read;  // the record from the tree
        std::function<bool(const json::Value&, const Response&)> same;
    };
    // Returns a copy of the status reply and throws if the reply is of another kind. The samples
    // hold it by reference, so it has to be declared before them and outlive them.
    const auto status = [](const Response& r) { return std::get<response::Status>(r); };
    const std::vector<Sample> samples = {
        {R"({"result":"blocks","blocks":[)",
         R"({"id":1,"name":"W","domains":["a.com"],"apps":[{"kind":"basename","name":"x"},)"
         R"(["exe_path","/p"]],"allowance":{"kind":"rolling_window","secs":1,"window_secs":2},)"
         R"("lock":{"normal":null}})",
         "]}", [](const json::Value& v) { deserialize_block(v); },
         [](const json::Value& v, const Response& r) {
             // The unspoilt record mixes object and array forms for its app matchers and writes
             // the lock as a one-key map, so the edits start from less common shapes as well.
             return std::get<response::Blocks>(r).blocks.at(0) == deserialize_block(v);
         }},
        {R"({"result":"status","now_unix":1,"active":[)",
         R"([[1,"W",[],[],0,[1,600]],1,2,{"kind":"schedule","schedule_id":3},null,true,)"
         R"("normal",{"kind":"per_break","secs":4}])",
         "]}", [](const json::Value& v) { deserialize_active_block(v); },
         [&](const json::Value& v, const Response& r) {
             return status(r).active.at(0) == deserialize_active_block(v);
         }},
        {R"({"result":"status","now_unix":1,"active":[],"allowance":[)",
         R"({"budget_secs":1,"block_id":1,"remaining_secs":2,"policy":[2,1,2],)"
         R"("next_free_secs":3,"next_free_unix":null})",
         "]}", [](const json::Value& v) { deserialize_allowance_status(v); },
         [&](const json::Value& v, const Response& r) {
             return status(r).allowance.at(0) == deserialize_allowance_status(v);
         }},
        {R"({"result":"status","now_unix":1,"active":[],"health":)",
         R"({"install_kind":"local","nft":{"kind":"failed","reason":"r"},"hosts":["unlocked"],)"
         R"("proxy":{"holding":{}},"browser_policies":[{"browser":"b","state":{"kind":"failed",)"
         R"("fail_kind":"io","reason":"z"}}],"startup_notes":["n"],"last_error_unix":5})",
         "}", [](const json::Value& v) { deserialize_health(v); },
         [&](const json::Value& v, const Response& r) {
             // Health is a single member and not a list element, which is why this sample closes
             // with "}" alone where the others need "]}".
             return status(r).health == deserialize_health(v);
         }},
    };
    // Mostly values of another type or range and tags given as indexes; the colon and comma shift
    // the structure. The whole members end in a comma, so they fit in front of an existing key.
    const char* tokens[] = {"null", "1", "-1", "1.5", "\"x\"", "[]", "{}", "true", "[1]", ":", ",",
                            "0", "4", "\"kind\"", "\"none\"", "18446744073709551616",
                            // Whole members, which make known keys come twice.
                            "\"id\":2,", "\"name\":\"n\",", "\"secs\":1,", "\"kind\":\"failed\",",
                            "\"budget_secs\":1,", "\"reason\":\"r\","};
    // A fixed seed, and raw engine output reduced by `%`: std::mt19937's sequence is fixed by the
    // standard, unlike the results of the library's distributions, so a failure comes back on the
    // next run. The samples share this one generator, so adding a token or a sample changes the
    // records made after it.
    std::mt19937 rng(7);
    int compared = 0;
    for (const Sample& sample : samples) {
        // 1500 rounds for each of the four samples, 6000 in all, and each round starts again from
        // the unspoilt record, so damage does not pile up.
        for (int round = 0; round < 1500; ++round) {
            std::string record = sample.record;
            // Makes one to three edits, each at a position in the already edited text.
            for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
                // The +1 lets the position fall behind the last character, where an insertion
                // appends.
                const size_t at = rng() % (record.size() + 1);
                // About one edit in three removes up to six characters. At the very end there is
                // nothing to remove, so the edit becomes an insertion.
                if (rng() % 3 == 0 && at < record.size())
                    record.erase(at, 1 + rng() % 6);
                else
                    record.insert(at, tokens[rng() % std::size(tokens)]);
            }
            json::Value tree;
            try {
                tree = json::parse(record);
            } catch (const json::SyntaxError&) {
                // Broken JSON is skipped: its message would carry a position, and that differs
                // between the bare record and the record inside a reply. A text that parses alone
                // is also exactly one value, so it cannot close the surrounding list early or add
                // a second element to it.
                continue;
            }
            SCOPED_TRACE(record);
            ++compared;
            // The text has just parsed, so value_error cannot meet a syntax error here; the result
            // is "<ok>" or a refusal.
            const std::string from_tree = value_error(record, sample.read);
            std::string from_text = "<ok>";
            try {
                const Response r = decode_reply(sample.before + record + sample.after);
                // The values are compared only when the tree reader accepted the record, because
                // `same` decodes the tree again and would throw otherwise. If the tree refused it
                // but decode_reply took it, `from_text` stays "<ok>" and the comparison below
                // fails.
                if (from_tree == "<ok>") EXPECT_TRUE(sample.same(tree, r));
            } catch (const Error& e) {
                from_text = e.message();
            }
            // Covers what the value check does not: one side accepting and the other refusing, or
            // both refusing with different words. The messages can be compared as they are, since
            // field refusals have no position.
            EXPECT_EQ(from_text, from_tree);
        }
    }
    // Rounds with broken syntax are not counted, so without this bound the test could pass after
    // comparing next to nothing. More than 1000 of the 6000 records must have been parsed.
    EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace wm::gui
