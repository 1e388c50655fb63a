// The shared records' JSON: one field table per record drives its reader and its writer.

#include "core/model_json.hpp"

#include <array>

#include "core/json_fields.hpp"

namespace wm {

// The tables are constants, so each stays in this file; model_json.hpp names the records that
// other tables and readers use.

using json::DecodeError;
using json::Field;
using json::field;
using json::kOptional;
using json::Writer;

using LockModeKind = json::Enum<LockMode, lock_mode_names>;

// ---- App matchers and allowance policies --------------------------------------------------

constexpr Field<AppMatcher> exe_path_fields[] = {
    field<json::String, &AppMatcher::text>(matcher_text_keys[0])};
// All three matcher tables fill the same member, `text`, and differ only in the key. The index
// into `matcher_text_keys` has to be the value of the matching `MatcherKind`, here 1 for
// `Basename`.
constexpr Field<AppMatcher> basename_fields[] = {
    field<json::String, &AppMatcher::text>(matcher_text_keys[1])};
constexpr Field<AppMatcher> cmdline_fields[] = {
    field<json::String, &AppMatcher::text>(matcher_text_keys[2])};
// Listed in the order of `MatcherKind`, as the name table is, so that a kind, its name and its
// fields share one position.
constexpr json::Variant<AppMatcher> app_matcher_variants[] = {
    {"struct variant AppMatcher::ExePath", exe_path_fields},
    {"struct variant AppMatcher::Basename", basename_fields},
    {"struct variant AppMatcher::Cmdline", cmdline_fields},
};
// Joins the member that holds the kind with the name and field tables. It needs static storage
// because `TaggedKind` below takes the object itself as a template argument.
constexpr json::Tagged<AppMatcher, MatcherKind> app_matcher_union{
    "AppMatcher", &AppMatcher::kind, matcher_kind_names, app_matcher_variants};
using AppMatcherKind = json::TaggedKind<app_matcher_union>;

// Used by both the per-day and the per-break variant, so a field added here changes the JSON of
// both.
constexpr Field<AllowancePolicy> secs_fields[] = {field<json::U64, &AllowancePolicy::secs>("secs")};
// The window is a required key, since it is not marked `kOptional`: a rolling policy without it is
// an error and does not become a zero window.
constexpr Field<AllowancePolicy> window_fields[] = {
    field<json::U64, &AllowancePolicy::secs>("secs"),
    field<json::U64, &AllowancePolicy::window_secs>("window_secs"),
};
// The empty first entry stands for `Disabled`, which has no fields. Removing it would shift the
// others, and `PerDay`, value 1, would pick up the fields of `RollingWindow`.
constexpr json::Variant<AllowancePolicy> policy_variants[] = {
    {"", {}},
    {"struct variant AllowancePolicy::PerDay", secs_fields},
    {"struct variant AllowancePolicy::RollingWindow", window_fields},
    {"struct variant AllowancePolicy::PerBreak", secs_fields},
};
// The `extern` declaration in model_json.hpp gives this constant external linkage. Without a
// declaration seen first, a `constexpr` object at namespace scope is private to its source file,
// as `app_matcher_union` is.
constexpr json::Tagged<AllowancePolicy, PolicyKind> allowance_policy_union{
    "AllowancePolicy", &AllowancePolicy::kind, policy_kind_names, policy_variants};
using AllowancePolicyKind = json::TaggedKind<allowance_policy_union>;

namespace {

// A block's `allowance`: read by the tolerant rule, written as the policy or null.
struct KnownOrNotPolicy {
    // Passes an address because the shared function also accepts a null pointer for an absent key;
    // here a value is always present.
    static std::optional<AllowancePolicy> read(const Value& v, const DecodeOptions& opt) {
        return known_or_not_deserialize(&v, opt);
    }
    // In a reply: a value that is no policy is passed over from where it began.
    static std::optional<AllowancePolicy> stream(json::Cursor& c, const DecodeOptions&) {
        // Among JSON values only `null` starts with this letter, so one character is enough to
        // decide.
        if (c.peek() == 'n') {
            c.skip();
            return std::nullopt;
        }
        // Taken before any of the value is consumed, because the policy reader may fail part of
        // the way through.
        const json::Cursor::Mark begin = c.mark();
        try {
            // Uses the reply options in place of the unnamed parameter, which matches what
            // `known_or_not_deserialize` does in reply mode.
            return allowance_policy_union.stream(c, json::reply_options);
        } catch (const DecodeError&) {
            // Going back first lets `skip` pass over one whole value. Skipping from the point of
            // failure would leave the cursor inside the policy, and the fields of the block that
            // follow would be misread.
            c.back_to(begin);
            c.skip();
            return std::nullopt;
        }
    }
    // Only reading is tolerant. A value dropped as unknown is held as no policy, so the next write
    // stores null in its place.
    static void write(Writer& w, const std::optional<AllowancePolicy>& p) {
        json::Opt<AllowancePolicyKind>::write(w, p);
    }
    static void describe(json::Describer& d, const std::optional<AllowancePolicy>& p) {
        json::Opt<AllowancePolicyKind>::describe(d, p);
    }
};

}  // namespace

// ---- Blocks and active blocks -------------------------------------------------------------

constexpr Field<Block> block_fields[] = {
    field<json::U64, &Block::id>("id"),
    field<json::String, &Block::name>("name"),
    field<json::List<json::String>, &Block::domains>("domains"),
    field<json::List<AppMatcherKind>, &Block::apps>("apps"),
    field<json::U64, &Block::allowance_secs_per_day>("allowance_secs_per_day", kOptional),
    field<KnownOrNotPolicy, &Block::allowance>("allowance", kOptional),
    field<LockModeKind, &Block::lock>("lock", kOptional),
};
// The last three fields of the table may be absent, so a block stored without an allowance or a
// lock still loads; `id`, `name`, `domains` and `apps` are required.
constexpr json::Record<Block> block_record{"struct Block", block_fields};

constexpr Field<Originator> schedule_originator_fields[] = {
    field<json::U64, &Originator::schedule_id>("schedule_id")};
// Only the middle entry has fields. The empty ones on either side hold the places of `Manual` and
// `Pomodoro`, so that `Schedule` stays at position 1.
constexpr json::Variant<Originator> originator_variants[] = {
    {"", {}},
    {"struct variant Originator::Schedule", schedule_originator_fields},
    {"", {}},
};
constexpr json::Tagged<Originator, OriginatorKind> originator_union{
    "Originator", &Originator::kind, originator_kind_names, originator_variants};

// `break_until_unix` and `allowance` combine two allowances for missing data: `Opt` accepts a null
// value and `kOptional` accepts an absent key. Dropping either would reject one of the two forms.
constexpr Field<ActiveBlock> active_block_fields[] = {
    field<json::RecordKind<block_record>, &ActiveBlock::block>("block"),
    field<json::U64, &ActiveBlock::started_at_unix>("started_at_unix"),
    field<json::U64, &ActiveBlock::ends_at_unix>("ends_at_unix"),
    field<json::TaggedKind<originator_union>, &ActiveBlock::originator>("originator", kOptional),
    field<json::Opt<json::U64>, &ActiveBlock::break_until_unix>("break_until_unix", kOptional),
    field<json::Bool, &ActiveBlock::apps_enforced>("apps_enforced", kOptional),
    field<LockModeKind, &ActiveBlock::lock>("lock", kOptional),
    // Strict, unlike the block's own `allowance`.
    field<json::Opt<AllowancePolicyKind>, &ActiveBlock::allowance>("allowance", kOptional),
};
// A malformed `allowance` directly in this record makes the whole read fail, while the same text
// inside the nested `block` only gives that block no policy.
constexpr json::Record<ActiveBlock> active_block_record{"struct ActiveBlock", active_block_fields};

// ---- Schedules, settings, pomodoro, breaks ------------------------------------------------

constexpr Field<Schedule> schedule_fields[] = {
    field<json::U64, &Schedule::id>("id"),
    field<json::String, &Schedule::name>("name"),
    field<json::U64, &Schedule::block_id>("block_id"),
    field<json::U8, &Schedule::days>("days"),
    field<json::U16, &Schedule::start_minute>("start_minute"),
    field<json::U16, &Schedule::duration_minutes>("duration_minutes"),
    field<json::Bool, &Schedule::enabled>("enabled"),
};
// No field is optional, so a schedule lacking even `enabled` is rejected and not taken as switched
// off. The narrow number kinds match the member types: `days` is read as 8 bits and the two minute
// fields as 16.
constexpr json::Record<Schedule> schedule_record{"struct Schedule", schedule_fields};

// Both keys are optional, so an object with only one of them, or with none, can still be read.
constexpr Field<Settings> settings_fields[] = {
    field<json::Bool, &Settings::notifications>("notifications", kOptional),
    field<json::Bool, &Settings::instant_breaks>("instant_breaks", kOptional),
};
constexpr json::Record<Settings> settings_record{"struct Settings", settings_fields};

using PhaseKind = json::Enum<PomodoroPhase, pomodoro_phase_names>;

// Every key is required, so a partly written session is an error. Only the session as a whole may
// be missing from the state.
constexpr Field<PomodoroSession> pomodoro_session_fields[] = {
    field<json::U64, &PomodoroSession::block_id>("block_id"),
    field<json::U64, &PomodoroSession::focus_secs>("focus_secs"),
    field<json::U64, &PomodoroSession::break_secs>("break_secs"),
    field<json::U32, &PomodoroSession::cycles_total>("cycles_total"),
    field<json::U32, &PomodoroSession::cycle_index>("cycle_index"),
    field<PhaseKind, &PomodoroSession::phase>("phase"),
    field<json::U64, &PomodoroSession::phase_ends_unix>("phase_ends_unix"),
};

constexpr Field<BreakRecord> break_record_fields[] = {
    field<json::U64, &BreakRecord::block_id>("block_id"),
    field<json::U64, &BreakRecord::start_unix>("start_unix"),
    field<json::U64, &BreakRecord::secs>("secs"),
    field<json::I64, &BreakRecord::day>("day"),
};
// Has no declaration in the header, so it is private to this file; the state table below is its
// user.
constexpr json::Record<BreakRecord> break_record_record{"struct BreakRecord", break_record_fields};

constexpr Field<AllowanceLedger> allowance_ledger_fields[] = {
    field<json::U64, &AllowanceLedger::block_id>("block_id"),
    field<json::I64, &AllowanceLedger::day>("day"),
    field<json::U64, &AllowanceLedger::used_secs>("used_secs"),
};
// The ledger still has a reader and a writer because the state keeps its `allowance` key, although
// the list is emptied at every load.
constexpr json::Record<AllowanceLedger> allowance_ledger_record{"struct AllowanceLedger",
                                                                allowance_ledger_fields};

// ---- Usage statistics ---------------------------------------------------------------------

constexpr Field<FocusSession> focus_session_fields[] = {
    field<json::U64, &FocusSession::block_id>("block_id"),
    field<json::String, &FocusSession::name>("name"),
    field<json::U64, &FocusSession::started_at_unix>("started_at_unix"),
    field<json::U64, &FocusSession::ended_at_unix>("ended_at_unix"),
    field<json::Enum<SessionOrigin, session_origin_names>, &FocusSession::origin>("origin"),
    field<json::U64, &FocusSession::duration_secs>("duration_secs"),
};
// `origin` is read as a bare name through `Enum`, not as a tagged union like the originator of an
// active block, because it carries no schedule id.
constexpr json::Record<FocusSession> focus_session_record{"struct FocusSession",
                                                          focus_session_fields};

// The counters are read as 32 bits and the second totals as 64, following the members of
// `DayStat`. `day` is signed, so a negative day survives a write and a read.
constexpr Field<DayStat> day_stat_fields[] = {
    field<json::I64, &DayStat::day>("day"),
    field<json::U64, &DayStat::focus_secs>("focus_secs"),
    field<json::U32, &DayStat::sessions_completed>("sessions_completed"),
    field<json::U32, &DayStat::breaks_taken>("breaks_taken"),
    field<json::U64, &DayStat::break_secs>("break_secs"),
    field<json::U32, &DayStat::breaks_refused>("breaks_refused"),
    field<json::U32, &DayStat::app_kills>("app_kills"),
};
constexpr json::Record<DayStat> day_stat_record{"struct DayStat", day_stat_fields};

constexpr Field<LifetimeTotals> lifetime_totals_fields[] = {
    field<json::U64, &LifetimeTotals::focus_secs>("focus_secs"),
    field<json::U64, &LifetimeTotals::sessions>("sessions"),
    field<json::U64, &LifetimeTotals::app_kills>("app_kills"),
    field<json::U64, &LifetimeTotals::breaks_refused>("breaks_refused"),
};
// Must stand before `usage_stats_fields`, which names it as a template argument; the same holds
// for each record nested in another.
constexpr json::Record<LifetimeTotals> lifetime_totals_record{"struct LifetimeTotals",
                                                              lifetime_totals_fields};

using FocusSessionKind = json::RecordKind<focus_session_record>;
using DayStatKind = json::RecordKind<day_stat_record>;

// Once `stats` is present, all three of its keys are required. A state without any statistics
// omits the whole object instead.
constexpr Field<UsageStats> usage_stats_fields[] = {
    field<json::List<FocusSessionKind>, &UsageStats::sessions>("sessions"),
    field<json::List<DayStatKind>, &UsageStats::days>("days"),
    field<json::RecordKind<lifetime_totals_record>, &UsageStats::totals>("totals"),
};
constexpr json::Record<UsageStats> usage_stats_record{"struct UsageStats", usage_stats_fields};

// ---- The state ----------------------------------------------------------------------------

using ActiveBlockKind = json::RecordKind<active_block_record>;
// The state's `active`: null, a list or one active block on reading; always a list on writing.
using OldOrNewKind = json::Via<old_or_new_deserialize, json::List<ActiveBlockKind>::write>;
// Defined this late because only the state table and `deserialize_pomodoro_session` use it.
constexpr json::Record<PomodoroSession> pomodoro_session_record{"struct PomodoroSession",
                                                                pomodoro_session_fields};
using PomodoroSessionKind = json::RecordKind<pomodoro_session_record>;

// Only `next_id` and `blocks` are required, so `{"next_id":1,"blocks":[]}` is already a complete
// state. A field added later should be `kOptional` as well, or state files written before it would
// no longer load.
constexpr Field<State> state_fields[] = {
    field<json::U64, &State::next_id>("next_id"),
    field<json::List<json::RecordKind<block_record>>, &State::blocks>("blocks"),
    field<OldOrNewKind, &State::active>("active", kOptional),
    field<json::List<json::RecordKind<schedule_record>>, &State::schedules>("schedules", kOptional),
    field<json::U64, &State::next_schedule_id>("next_schedule_id", kOptional),
    field<json::Opt<json::String>, &State::password_hash>("password_hash", kOptional),
    field<json::List<json::RecordKind<allowance_ledger_record>>, &State::allowance>("allowance",
                                                                                    kOptional),
    field<json::List<json::RecordKind<break_record_record>>, &State::breaks>("breaks", kOptional),
    field<json::RecordKind<usage_stats_record>, &State::stats>("stats", kOptional),
    field<json::Opt<PomodoroSessionKind>, &State::pomodoro>("pomodoro", kOptional),
    field<json::RecordKind<settings_record>, &State::settings>("settings", kOptional),
};
constexpr json::Record<State> state_record{"struct State", state_fields};

// ---- Writers ------------------------------------------------------------------------------

std::string serialize_state_pretty(const State& s) {
    // `true` selects the indented layout; the field tables are the same for either layout.
    Writer w(true);
    state_record.write(w, s);
    return w.take();
}

// ---- Readers ------------------------------------------------------------------------------

AppMatcher deserialize_app_matcher(const Value& v, const DecodeOptions& opt) {
    return app_matcher_union.read(v, opt);
}

// Strict as a whole: one bad matcher makes the read throw, and no shortened list is returned.
std::vector<AppMatcher> deserialize_app_matchers(const Value& v, const DecodeOptions& opt) {
    return json::List<AppMatcherKind>::read(v, opt);
}

AllowancePolicy deserialize_allowance_policy(const Value& v, const DecodeOptions& opt) {
    return allowance_policy_union.read(v, opt);
}

// Takes a pointer so that a caller can hand over the result of a key lookup directly: a null
// pointer means the key was absent. It is tested before `is_null`, which would otherwise be called
// through it.
std::optional<AllowancePolicy> known_or_not_deserialize(const Value* v, const DecodeOptions& opt) {
    if (!v || v->is_null()) return std::nullopt;
    // The desktop application holds the page's allowance as it holds a reply's, so in reply mode
    // it is read as a reply value (numeric tags, empty-map units) whatever the block came from.
    const DecodeOptions& policy_opt = opt.reply_mode ? json::reply_options : opt;
    try {
        return allowance_policy_union.read(*v, policy_opt);
    } catch (const DecodeError&) {
        // Only decoding errors become no policy; any other exception passes through. The value is
        // already a parsed tree, so nothing has to be rewound as in `KnownOrNotPolicy::stream`.
        return std::nullopt;
    }
}

LockMode deserialize_lock_mode(const Value& v, const DecodeOptions& opt) {
    return LockModeKind::read(v, opt);
}

Block deserialize_block(const Value& v, const DecodeOptions& opt) {
    return block_record.read(v, opt);
}

Originator deserialize_originator(const Value& v, const DecodeOptions& opt) {
    return originator_union.read(v, opt);
}

ActiveBlock deserialize_active_block(const Value& v, const DecodeOptions& opt) {
    return active_block_record.read(v, opt);
}

// Tries the forms in turn: null gives an empty list, an array is read as a list, and whatever is
// left is read as one active block. An array whose second element is broken fails as a list, is
// then tried as a single record, and ends in the general error below.
std::vector<ActiveBlock> old_or_new_deserialize(const Value& v, const DecodeOptions& opt) {
    if (v.is_null()) return {};
    if (v.is_array()) {
        // The error is dropped on purpose so that the single-record form gets its turn; the
        // message about the faulty element is lost with it.
        try {
            return json::List<ActiveBlockKind>::read(v, opt);
        } catch (const DecodeError&) {
        }
    }
    try {
        // The braces build a vector with one element, so callers see the same shape for the older
        // form.
        return {active_block_record.read(v, opt)};
    } catch (const DecodeError&) {
    }
    // Reports the error against the whole `active` value, not against the field that failed within
    // it.
    json::fail(v, "data did not match any variant of untagged enum OldOrNew");
}

Schedule deserialize_schedule(const Value& v, const DecodeOptions& opt) {
    return schedule_record.read(v, opt);
}

Settings deserialize_settings(const Value& v, const DecodeOptions& opt) {
    return settings_record.read(v, opt);
}

PomodoroPhase deserialize_pomodoro_phase(const Value& v, const DecodeOptions& opt) {
    return PhaseKind::read(v, opt);
}

// Null gives no session, but a malformed one throws; the tolerance shown to a block's allowance
// does not apply here.
std::optional<PomodoroSession> deserialize_pomodoro_session(const Value& v,
                                                            const DecodeOptions& opt) {
    return json::Opt<PomodoroSessionKind>::read(v, opt);
}

AllowanceLedger deserialize_allowance_ledger(const Value& v, const DecodeOptions& opt) {
    return allowance_ledger_record.read(v, opt);
}

// Spells out the same `Enum` type as the `origin` field of a focus session, so a name accepted
// alone is also accepted inside the record.
SessionOrigin deserialize_session_origin(const Value& v, const DecodeOptions& opt) {
    return json::Enum<SessionOrigin, session_origin_names>::read(v, opt);
}

FocusSession deserialize_focus_session(const Value& v, const DecodeOptions& opt) {
    return focus_session_record.read(v, opt);
}

DayStat deserialize_day_stat(const Value& v, const DecodeOptions& opt) {
    return day_stat_record.read(v, opt);
}

LifetimeTotals deserialize_lifetime_totals(const Value& v, const DecodeOptions& opt) {
    return lifetime_totals_record.read(v, opt);
}

// The record is read inside the callback so that `decode_document` can add the position to an
// error the readers throw. The empty braces are default options, which means a state file is never
// read in reply mode.
State deserialize_state(std::string_view text) {
    return json::decode_document(text, [](const Value& v) { return state_record.read(v, {}); });
}

}  // namespace wm
