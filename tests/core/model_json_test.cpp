/*
 * Fixes the JSON form of the stored model and of the health report: exact output, defaults for
 * missing fields, and the wording and position of refusals. Text is parsed into a `json::Value`,
 * which the `deserialize_` functions turn into model types; the `_record` objects write those
 * types back through a `json::Writer`. The helpers below turn a failure into its message, with an
 * empty string for success, so one comparison covers both outcomes. Most types are strict, but a
 * block's allowance is tolerant, and several tests pin that difference.
 */
#include "core/model_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace wm {
namespace {

// The exact bytes of an empty state, used as the expected output and also as input. Changing a
// field's order, name or default means changing this text.
const char* const kDefaultStateText = R"({
  "next_id": 0,
  "blocks": [],
  "active": [],
  "schedules": [],
  "next_schedule_id": 0,
  "password_hash": null,
  "allowance": [],
  "breaks": [],
  "stats": {
    "sessions": [],
    "days": [],
    "totals": {
      "focus_secs": 0,
      "sessions": 0,
      "app_kills": 0,
      "breaks_refused": 0
    }
  },
  "pomodoro": null,
  "settings": {
    "notifications": true,
    "instant_breaks": true
  }
})";

// The state reader's error text for `text`, or "" when it reads.
std::string state_error(std::string_view text) {
    try {
        deserialize_state(text);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

// Decodes one value with `reader`; the message of its failure, or "".
template <class Reader>
std::string decode_error(std::string_view text, Reader reader) {
    // `decode_document` parses, runs the reader and adds the position to a failure, so these
    // messages end in a line and column, unlike those of a reader called directly on a parsed
    // value.
    try {
        json::decode_document(text, reader);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

Block read_block(std::string_view text) {
    return json::decode_document(text, [](const json::Value& v) { return deserialize_block(v); });
}

ActiveBlock read_active(std::string_view text) {
    return json::decode_document(text,
                                 [](const json::Value& v) { return deserialize_active_block(v); });
}

std::string compact(const Block& b) {
    json::Writer w;
    block_record.write(w, b);
    return w.take();
}

// Builds a state whose lists are all filled and whose values sit at awkward places, so that a
// field dropped, swapped or narrowed on the way through JSON shows up as a difference.
State full_state() {
    State s;
    s.next_id = 7;
    // The leading space, the dash and the quotes in the name would expose trimming or faulty
    // escaping.
    Block b{3,
            " Work \u2014 \"focus\"",
            {"reddit.com", "news.example"},
            {{MatcherKind::ExePath, "/usr/bin/steam"},
             {MatcherKind::Basename, "steam"},
             {MatcherKind::Cmdline, "--game"}},
            600,
            AllowancePolicy::rolling_window(600, 3600),
            LockMode::ChallengeBreaks};
    // The counterpart with no domains, no allowance policy and a tab in the matcher's text, which
    // has to be escaped.
    Block empty{
        4, "Apps only", {}, {{MatcherKind::Basename, "x\ty"}}, 0, std::nullopt, LockMode::Normal};
    s.blocks = {b, empty};
    // The session's own lock and allowance differ from those in its copy of the block, so reading
    // one in place of the other is noticed.
    s.active.push_back({b,
                        100,
                        200,
                        {OriginatorKind::Schedule, 9},
                        150,
                        true,
                        LockMode::PasswordBreaks,
                        AllowancePolicy::per_break(30)});
    // Here the optional fields are empty and the end time is the largest u64, which a detour
    // through a double or a signed integer would spoil.
    s.active.push_back(
        {empty, 5, UINT64_MAX, {}, std::nullopt, false, LockMode::Normal, std::nullopt});
    s.schedules.push_back({2, "Mornings", 3, 62, 540, 480, true});
    s.next_schedule_id = 3;
    s.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    s.allowance.push_back({3, 739000, 60});
    // The last value is negative, so it must be written and read as a signed number.
    s.breaks.push_back({3, 1000, 120, -5});
    s.stats.sessions.push_back({3, "Work", 10, 70, SessionOrigin::Pomodoro, 60});
    // The last value is the largest u32.
    s.stats.days.push_back({739000, 60, 1, 2, 120, 3, 4294967295u});
    s.stats.totals = {60, 1, 99, 3};
    s.pomodoro = PomodoroSession{3, 1500, 300, 4, 1, PomodoroPhase::Break, 12345};
    s.settings = {false, true};
    return s;
}

TEST(StateJson, DefaultStateTextIsExact) {
    EXPECT_EQ(serialize_state_pretty(State{}), kDefaultStateText);
    // Reading the default text must give the same state as the in-memory defaults, so the two sets
    // of defaults cannot drift apart.
    EXPECT_EQ(deserialize_state(kDefaultStateText), State{});
}

TEST(StateJson, FullStateRoundTripsByteForByte) {
    const State s = full_state();
    const std::string text = serialize_state_pretty(s);
    const State back = deserialize_state(text);
    EXPECT_EQ(back, s);
    // Comparing the text as well as the structs catches a field that the struct's equality might
    // overlook.
    EXPECT_EQ(serialize_state_pretty(back), text);
    // The text ends with the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
}

TEST(StateJson, MissingRequiredFieldsArePositioned) {
    // A missing field is reported where the object ends: this text is 13 characters long, so
    // column 13.
    EXPECT_EQ(state_error(R"({"next_id":0})"), "missing field `blocks` at line 1 column 13");
    // `blocks` is missing too, but only the first absent required field is named.
    EXPECT_EQ(state_error("{}"), "missing field `next_id` at line 1 column 2");
    EXPECT_EQ(state_error(""), "EOF while parsing a value at line 1 column 0");
    // These two fields are enough; the others fall back to defaults.
    EXPECT_EQ(state_error(R"({"next_id":5,"blocks":[]})").size(), 0u);
    EXPECT_EQ(deserialize_state(R"({"next_id":5,"blocks":[]})").next_id, 5u);
}

TEST(StateJson, FieldRules) {
    struct Case {
        const char* text;
        const char* error;  // "" when the text reads
    };
    // An unknown key may repeat, but a known one may not, and the error points to the end of the
    // second key: 25 characters come before it and it is 8 long, giving column 33. Null is
    // accepted for `active`, `password_hash` and `pomodoro` but refused for `schedules`. In array
    // form the two required fields are enough, as in `[0,[]]`, although the message for `[0]`
    // speaks of 11 elements.
    const Case cases[] = {
        {R"({"next_id":0,"blocks":[],"comment":1,"comment":[{}]})", ""},
        {R"({"next_id":0,"blocks":[],"blocks":[]})",
         "duplicate field `blocks` at line 1 column 33"},
        {R"({"next_id":-1,"blocks":[]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 13"},
        {R"({"next_id":18446744073709551616,"blocks":[]})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 31"},
        {R"({"next_id":1.0,"blocks":[]})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
        {R"({"next_id":0,"blocks":[],"active":null,"password_hash":null,"pomodoro":null})", ""},
        {R"({"next_id":0,"blocks":[],"schedules":null})",
         "invalid type: null, expected a sequence at line 1 column 41"},
        {R"({"next_id":0,"blocks":[],"active":5})",
         "data did not match any variant of untagged enum OldOrNew at line 1 column 35"},
        {R"({"next_id":0,"blocks":[],"active":nul})", "expected ident at line 1 column 38"},
        {"[0,[]]", ""},
        {"[0]", "invalid length 1, expected struct State with 11 elements at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct State at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state_error(c.text), c.error) << c.text;
}

TEST(StateJson, ActiveAcceptsTheOlderSingleObject) {
    const char* block = R"({"id":1,"name":"a","domains":[],"apps":[]})";
    // In the older form `active` holds one bare object and not an array. It must still load, as a
    // list of one.
    const std::string single = std::string(R"({"next_id":0,"blocks":[],"active":{"block":)") +
                               block + R"(,"started_at_unix":1,"ends_at_unix":2}})";
    const State s = deserialize_state(single);
    ASSERT_EQ(s.active.size(), 1u);
    EXPECT_EQ(s.active[0].ends_at_unix, 2u);
    EXPECT_TRUE(deserialize_state(R"({"next_id":0,"blocks":[],"active":[]})").active.empty());
}

TEST(BlockJson, DefaultsAndTolerantAllowance) {
    // The keys are out of order and `x` is unknown; neither may disturb the reading.
    const Block b = read_block(R"({"apps":[],"domains":["a.com"],"name":"n","id":1,"x":{}})");
    EXPECT_EQ(b.allowance_secs_per_day, 0u);
    EXPECT_FALSE(b.allowance.has_value());
    EXPECT_EQ(b.lock, LockMode::Normal);
    // The writer uses its own field order whatever order was read, and writes defaulted fields out
    // in full.
    EXPECT_EQ(
        compact(b),
        R"({"id":1,"name":"n","domains":["a.com"],"apps":[],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"})");

    // Everything that is not a well-formed known policy reads as no policy.
    for (const char* allowance :
         {R"(null)", R"({"kind":"weekly","secs":60})", R"({"kind":"per_day"})",
          R"({"kind":"per_day","secs":-1})", R"({"kind":"per_day","secs":1.5})", R"("per_day")",
          R"(7)", R"({"secs":5})"}) {
        // The list covers null, an unknown kind, a missing, negative or fractional amount, the
        // wrong JSON type and a missing kind. The rest of the block is valid, so only the
        // allowance is being tested.
        const std::string text = std::string(R"({"id":1,"name":"n","domains":[],"apps":[],)") +
                                 R"("allowance_secs_per_day":600,"allowance":)" + allowance + "}";
        const Block x = read_block(text);
        EXPECT_FALSE(x.allowance.has_value()) << allowance;
        // Dropping the policy must not touch the separate per-day number beside it.
        EXPECT_EQ(x.allowance_secs_per_day, 600u);
    }

    // A policy of kind `none` is a value in its own right, different from having no policy, and it
    // must be written back as an object and not as null.
    const Block none = read_block(
        R"({"id":1,"name":"n","domains":[],"apps":[],"allowance":{"secs":5,"kind":"none"}})");
    EXPECT_EQ(none.allowance, AllowancePolicy::none());
    EXPECT_NE(compact(none).find(R"("allowance":{"kind":"none"})"), std::string::npos);
    const Block rolling = read_block(
        R"({"id":1,"name":"n","domains":[],"apps":[],"allowance":{"window_secs":60,"secs":5,"kind":"rolling_window"}})");
    // The keys arrive with `window_secs` first, so they must be matched by name: 5 is the amount
    // and 60 the window.
    EXPECT_EQ(rolling.allowance, AllowancePolicy::rolling_window(5, 60));
}

TEST(BlockJson, Refusals) {
    auto err = [](std::string_view text) {
        return decode_error(text, [](const json::Value& v) { return deserialize_block(v); });
    };
    EXPECT_EQ(err(R"({"id":1,"domains":[],"apps":[]})"),
              "missing field `name` at line 1 column 31");
    EXPECT_EQ(err(R"({"id":1,"name":"a","name":"b","domains":[],"apps":[]})"),
              "duplicate field `name` at line 1 column 25");
    // An error in a value is placed where the value ends: 49 characters lead up to `"strict"`,
    // which is 8 long with its quotes, giving column 57.
    EXPECT_EQ(err(R"({"id":1,"name":"a","domains":[],"apps":[],"lock":"strict"})"),
              "unknown variant `strict`, expected one of `normal`, `password_breaks`, "
              "`challenge_breaks` at line 1 column 57");
    // Leaving `lock` out gives the normal lock, but an explicit null is refused; absent and null
    // are not the same here.
    EXPECT_EQ(err(R"({"id":1,"name":"a","domains":[],"apps":[],"lock":null})"),
              "invalid type: null, expected string or map at line 1 column 53");
    EXPECT_EQ(err(R"({"id":-1,"name":"a","domains":[],"apps":[]})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 8");
    EXPECT_EQ(err(R"({"id":1,"name":5,"domains":[],"apps":[]})"),
              "invalid type: integer `5`, expected a string at line 1 column 16");
}

// The daemon and the desktop application read a block with the same reader; the reply mode
// changes what the length refusals say and when they come, and lets the desktop application's
// allowance take numeric tags even where its block came from the page.
TEST(BlockJson, TheReplyModeIsAFlagOfTheSameReader) {
    // Neither set turns on reply mode. The second also refuses numeric tags and keeps found values
    // out of messages.
    const json::DecodeOptions daemon{}, request{.numeric_tags = false, .redact = true};
    auto err = [](std::string_view text, const json::DecodeOptions& opt) -> std::string {
        try {
            deserialize_block(json::parse(text), opt);
            return "";
        } catch (const json::DecodeError& e) {
            return e.message;
        }
    };
    struct Case {
        const char* text;
        const char* daemon;
        const char* reply;
    };
    // `[0,5]` is both too short and of the wrong type. The daemon's mode checks the length first,
    // while reply mode reads elements as it goes and stops at the 5. Five elements pass the length
    // check because the last three fields have defaults, so both modes then reach the number, and
    // only its spelling differs: `1e1` against `10.0`.
    const Case cases[] = {
        {R"([0,"a"])", "invalid length 2, expected struct Block with 7 elements",
         "invalid length 2, expected struct Block with 7 elements"},
        {R"([0,"a",[],[],0,null,"normal",1])",
         "invalid length 8, expected struct Block with 7 elements",
         "invalid length 8, expected 7 elements in sequence"},
        {R"([0,5])", "invalid length 2, expected struct Block with 7 elements",
         "invalid type: integer `5`, expected a string"},
        {R"([0,"a",[],[],1.0])", "invalid type: floating point `1.0`, expected u64",
         "invalid type: floating point `1.0`, expected u64"},
        {R"([0,"a",[],[],1e1])", "invalid type: floating point `1e1`, expected u64",
         "invalid type: floating point `10.0`, expected u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(err(c.text, daemon), c.daemon);
        EXPECT_EQ(err(c.text, json::reply_options), c.reply);
    }
    const json::Value numeric = json::parse(
        R"({"id":0,"name":"W","domains":[],"apps":[],"allowance":{"kind":3,"secs":5}})");
    EXPECT_EQ(deserialize_block(numeric, daemon).allowance, AllowancePolicy::per_break(5));
    // With numeric tags off, the tag 3 makes the policy unreadable, and the tolerant reading turns
    // that into no policy, not into an error.
    EXPECT_FALSE(deserialize_block(numeric, request).allowance);
    EXPECT_EQ(deserialize_block(numeric, json::argument_options).allowance,
              AllowancePolicy::per_break(5));
    // The leniency covers the allowance only: under these same options a matcher's numeric tag is
    // still refused.
    EXPECT_EQ(err(R"({"id":0,"name":"W","domains":[],"apps":[{"kind":0,"path":"/x"}]})",
                  json::argument_options),
              "invalid type: integer `0`, expected variant identifier");
}

TEST(AppMatcherJson, ReadingRules) {
    auto read = [](std::string_view text) {
        return json::decode_document(
            text, [](const json::Value& v) { return deserialize_app_matcher(v); });
    };
    auto err = [](std::string_view text) {
        return decode_error(text, [](const json::Value& v) { return deserialize_app_matcher(v); });
    };
    EXPECT_EQ(read(R"({"path":"/usr/bin/steam","kind":"exe_path"})"),
              (AppMatcher{MatcherKind::ExePath, "/usr/bin/steam"}));
    // `path` belongs to another kind, so for `basename` it counts as an unknown key and is
    // skipped; the text comes from `name`.
    EXPECT_EQ(read(R"({"kind":"basename","path":"/x","name":"x","note":1})"),
              (AppMatcher{MatcherKind::Basename, "x"}));
    EXPECT_EQ(read(R"({"kind":"cmdline","contains":""})").text, "");
    // Neither an empty text nor surrounding spaces are corrected or refused by the reader. Any
    // such check has to happen elsewhere.
    EXPECT_EQ(read(R"({"kind":"exe_path","path":"  /usr/bin/steam  "})").text,
              "  /usr/bin/steam  ");
    EXPECT_EQ(err(R"("steam")"),
              "invalid type: string \"steam\", expected internally tagged enum AppMatcher at line "
              "1 column 7");
    // Tags are matched exactly, including case.
    EXPECT_EQ(err(R"({"kind":"Basename","name":"steam"})"),
              "unknown variant `Basename`, expected one of `exe_path`, `basename`, `cmdline` at "
              "line 1 column 18");
    EXPECT_EQ(err(R"({"kind":"cmdline"})"), "missing field `contains` at line 1 column 18");
    EXPECT_EQ(err(R"({"name":"a"})"), "missing field `kind` at line 1 column 12");
    // The tag itself may not repeat, even with the same value. The second `kind` ends at column
    // 25.
    EXPECT_EQ(err(R"({"kind":"basename","kind":"basename","name":"a"})"),
              "duplicate field `kind` at line 1 column 25");
    EXPECT_EQ(err(R"({"kind":"basename","name":7})"),
              "invalid type: integer `7`, expected a string at line 1 column 27");
}

TEST(ActiveBlockJson, DefaultsStrictAllowanceAndOriginators) {
    // This policy lacks its `secs`, so it is malformed on purpose; the checks below show how the
    // block's reader treats it.
    const char* block =
        R"({"id":1,"name":"a","domains":[],"apps":[],"allowance":{"kind":"per_day"}})";
    const ActiveBlock a = read_active(std::string(R"({"block":)") + block +
                                      R"(,"started_at_unix":1,"ends_at_unix":2})");
    EXPECT_EQ(a.originator.kind, OriginatorKind::Manual);
    EXPECT_FALSE(a.break_until_unix.has_value());
    EXPECT_FALSE(a.apps_enforced);
    EXPECT_FALSE(a.block.allowance.has_value());  // tolerant inside the copy
    json::Writer w;
    active_block_record.write(w, a);
    // The closing brace in the pattern pins these as the last four fields, in this order, written
    // even when they hold defaults.
    EXPECT_NE(
        w.text().find(
            R"("break_until_unix":null,"apps_enforced":false,"lock":"normal","allowance":null})"),
        std::string::npos);

    // The fields before the tail are complete and valid, so a failure can only come from the tail
    // under test.
    auto err = [&](std::string_view tail) {
        const std::string text =
            std::string(R"({"block":{"id":1,"name":"a","domains":[],"apps":[]},)") +
            R"("started_at_unix":1,"ends_at_unix":2,)" + std::string(tail) + "}";
        return decode_error(text, [](const json::Value& v) { return deserialize_active_block(v); });
    };
    // The same malformed policy that was dropped inside the block copy is an error in the
    // session's own `allowance`.
    EXPECT_NE(err(R"("allowance":{"kind":"per_day"})").find("missing field `secs`"),
              std::string::npos);
    EXPECT_NE(err(R"("apps_enforced":1)").find("expected a boolean"), std::string::npos);
    // As with a block's lock, a missing originator takes a default but a null one is refused, and
    // so is a null lock.
    EXPECT_NE(err(R"("originator":null)").find("invalid type: null"), std::string::npos);
    EXPECT_NE(err(R"("lock":null)").find("invalid type: null"), std::string::npos);
    EXPECT_NE(err(R"("originator":{"kind":"schedule"})").find("missing field `schedule_id`"),
              std::string::npos);
    EXPECT_NE(err(R"("originator":{"kind":"Manual"})").find("unknown variant `Manual`"),
              std::string::npos);
    // `break_until_unix` does accept null, and the originator's tag may follow its other field.
    EXPECT_EQ(err(R"("break_until_unix":null,"originator":{"schedule_id":3,"kind":"schedule"})"),
              "");
    // A manual originator ignores a `schedule_id` left beside it.
    EXPECT_EQ(err(R"("originator":{"kind":"manual","schedule_id":3})"), "");
    EXPECT_NE(
        decode_error(
            R"({"block":{"id":1,"name":"a","domains":[],"apps":[]},"started_at_unix":1,"ends_at_unix":2.5})",
            [](const json::Value& v) { return deserialize_active_block(v); })
            .find("floating point"),
        std::string::npos);
}

TEST(ScheduleSettingsPomodoroJson, WidthsAndDefaults) {
    auto schedule_err = [](std::string_view fields) {
        const std::string text =
            std::string(R"({"id":1,"name":"n","block_id":1,)") + std::string(fields) + "}";
        return decode_error(text, [](const json::Value& v) { return deserialize_schedule(v); });
    };
    // Only widths are checked here: 255 fills a u8, and 1440 is read although the last minute of a
    // day is 1439. Code that uses the value cannot rely on the reader for that range.
    EXPECT_EQ(schedule_err(R"("days":255,"start_minute":1440,"duration_minutes":1,"enabled":true)"),
              "");
    EXPECT_NE(schedule_err(R"("days":256,"start_minute":0,"duration_minutes":1,"enabled":true)")
                  .find("invalid value: integer `256`, expected u8"),
              std::string::npos);
    // 65536 is one past the largest u16.
    EXPECT_NE(schedule_err(R"("days":1,"start_minute":0,"duration_minutes":65536,"enabled":true)")
                  .find("expected u16"),
              std::string::npos);
    // `enabled` has no default, so a schedule cannot become active or inactive by omission.
    EXPECT_NE(schedule_err(R"("days":1,"start_minute":0,"duration_minutes":1)")
                  .find("missing field `enabled`"),
              std::string::npos);

    auto settings = [](std::string_view text) {
        return json::decode_document(text,
                                     [](const json::Value& v) { return deserialize_settings(v); });
    };
    // Both settings default to true when absent, and giving one leaves the other at its default.
    EXPECT_EQ(settings("{}"), (Settings{true, true}));
    EXPECT_EQ(settings(R"({"notifications":false})"), (Settings{false, true}));
    EXPECT_NE(decode_error(R"({"instant_breaks":null})",
                           [](const json::Value& v) { return deserialize_settings(v); }),
              "");

    auto pomodoro_err = [](std::string_view text) {
        return decode_error(text,
                            [](const json::Value& v) { return deserialize_pomodoro_session(v); });
    };
    // 4294967296 is 2^32, one past the largest u32. Cutting it to 32 bits would silently give 0.
    EXPECT_NE(
        pomodoro_err(
            R"({"block_id":1,"focus_secs":1,"break_secs":1,"cycles_total":1,"cycle_index":4294967296,"phase":"focus","phase_ends_unix":1})")
            .find("expected u32"),
        std::string::npos);
    EXPECT_NE(
        pomodoro_err(
            R"({"block_id":1,"focus_secs":1,"break_secs":1,"cycles_total":1,"cycle_index":0,"phase":"Focus","phase_ends_unix":1})")
            .find("unknown variant `Focus`, expected `focus` or `break`"),
        std::string::npos);
    EXPECT_NE(
        pomodoro_err(
            R"({"block_id":1,"focus_secs":1,"break_secs":1,"cycles_total":1,"cycle_index":0,"phase":"focus"})")
            .find("missing field `phase_ends_unix`"),
        std::string::npos);

    json::Writer w;
    // This writes a key together with its value and no braces around them, so the result is a
    // fragment to be placed inside an object that the caller has opened.
    compact_pomodoro_field(w, PomodoroStatus{3, PomodoroPhase::Break, 9, 1, 4});
    EXPECT_EQ(
        w.text(),
        R"("pomodoro":{"block_id":3,"phase":"break","phase_ends_unix":9,"cycle_index":1,"cycles_total":4})");
}

TEST(StatsJson, RecordsAreStrict) {
    auto state_with_stats = [](std::string_view stats) {
        return state_error(std::string(R"({"next_id":0,"blocks":[],"stats":)") +
                           std::string(stats) + "}");
    };
    // The counters are unsigned, so a negative one makes the entire state unreadable; the reader
    // does not clamp it or skip the day.
    EXPECT_NE(
        state_with_stats(
            R"({"sessions":[],"days":[{"day":1,"focus_secs":0,"sessions_completed":-1,"breaks_taken":0,"break_secs":0,"breaks_refused":0,"app_kills":0}],"totals":{"focus_secs":0,"sessions":0,"app_kills":0,"breaks_refused":0}})")
            .find("integer `-1`, expected u32"),
        std::string::npos);
    EXPECT_NE(
        state_with_stats(
            R"({"sessions":[{"block_id":1,"name":"n","started_at_unix":1,"ended_at_unix":2,"origin":"timer","duration_secs":1}],"days":[],"totals":{"focus_secs":0,"sessions":0,"app_kills":0,"breaks_refused":0}})")
            .find("unknown variant `timer`"),
        std::string::npos);
    // `stats` may be left out as a whole, but once present it must be complete.
    EXPECT_NE(state_with_stats(R"({"sessions":[],"days":[]})").find("missing field `totals`"),
              std::string::npos);
    EXPECT_NE(state_error(
                  R"({"next_id":0,"blocks":[],"breaks":[{"block_id":1,"start_unix":1,"secs":1}]})")
                  .find("missing field `day`"),
              std::string::npos);
}

TEST(HealthJson, CompactForm) {
    // The fields not set here keep their defaults, so the expected text also pins how an untouched
    // report looks, such as an `install_kind` of `unknown` and a null `last_error`.
    Health h;
    h.daemon_version = "0.6.1";
    // This kind is written without a `reason` key, whereas the unlocked hosts file and the failed
    // browser policy below write theirs.
    h.nft = {NftStatus::Kind::Unknown, ""};
    h.hosts = {HostsLockStatus::Kind::Unlocked, "chattr failed"};
    h.proxy = ProxyState::Unknown;
    h.browser_policies.push_back(
        {"firefox",
         "/etc/firefox/policies/policies.json",
         {BrowserPolicyState::Kind::Failed, PolicyFailKind::ReadOnlyFs, "ro"},
         5});
    json::Writer w;
    health_record.write(w, h);
    EXPECT_EQ(
        w.text(),
        R"({"daemon_version":"0.6.1","daemon_exe":"","install_kind":"unknown","nft":{"kind":"unknown"},)"
        R"("hosts":{"kind":"unlocked","reason":"chattr failed"},"hosts_reapplies":0,"nft_reinstalls":0,)"
        R"("proxy":"unknown","browser_policies":[{"browser":"firefox","path":"/etc/firefox/policies/policies.json",)"
        R"("state":{"kind":"failed","fail_kind":"read_only_fs","reason":"ro"},"since_unix":5}],)"
        R"("startup_notes":[],"last_error":null,"last_error_unix":null})");
}

}  // namespace
}  // namespace wm
