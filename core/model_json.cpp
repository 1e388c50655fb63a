#include "core/model_json.hpp"

#include <array>

namespace wm {

using json::DecodeError;
using json::Writer;

// ---- Writers ------------------------------------------------------------------------------

void write_app_matcher(Writer& w, const AppMatcher& m) {
    w.begin_object();
    w.field_string("kind", to_string(m.kind));
    w.field_string(matcher_text_keys[static_cast<size_t>(m.kind)], m.text);
    w.end_object();
}

void write_allowance_policy(Writer& w, const AllowancePolicy& p) {
    w.begin_object();
    w.field_string("kind", to_string(p.kind));
    if (p.kind != PolicyKind::Disabled) w.field_u64("secs", p.secs);
    if (p.kind == PolicyKind::RollingWindow) w.field_u64("window_secs", p.window_secs);
    w.end_object();
}

void write_allowance_field(Writer& w, const std::optional<AllowancePolicy>& p) {
    w.key("allowance");
    if (p)
        write_allowance_policy(w, *p);
    else
        w.null();
}

void write_block(Writer& w, const Block& b) {
    w.begin_object();
    w.field_u64("id", b.id);
    w.field_string("name", b.name);
    w.field_string_list("domains", b.domains);
    w.field_list("apps", b.apps, write_app_matcher);
    w.field_u64("allowance_secs_per_day", b.allowance_secs_per_day);
    write_allowance_field(w, b.allowance);
    w.field_string("lock", to_string(b.lock));
    w.end_object();
}

void write_originator(Writer& w, const Originator& o) {
    w.begin_object();
    w.field_string("kind", to_string(o.kind));
    if (o.kind == OriginatorKind::Schedule) w.field_u64("schedule_id", o.schedule_id);
    w.end_object();
}

void write_active_block(Writer& w, const ActiveBlock& a) {
    w.begin_object();
    w.key("block");
    write_block(w, a.block);
    w.field_u64("started_at_unix", a.started_at_unix);
    w.field_u64("ends_at_unix", a.ends_at_unix);
    w.key("originator");
    write_originator(w, a.originator);
    w.field_opt_u64("break_until_unix", a.break_until_unix);
    w.field_bool("apps_enforced", a.apps_enforced);
    w.field_string("lock", to_string(a.lock));
    write_allowance_field(w, a.allowance);
    w.end_object();
}

void write_schedule(Writer& w, const Schedule& s) {
    w.begin_object();
    w.field_u64("id", s.id);
    w.field_string("name", s.name);
    w.field_u64("block_id", s.block_id);
    w.field_u64("days", s.days);
    w.field_u64("start_minute", s.start_minute);
    w.field_u64("duration_minutes", s.duration_minutes);
    w.field_bool("enabled", s.enabled);
    w.end_object();
}

void write_settings(Writer& w, const Settings& s) {
    w.begin_object();
    w.field_bool("notifications", s.notifications);
    w.field_bool("instant_breaks", s.instant_breaks);
    w.end_object();
}

void write_pomodoro_session(Writer& w, const PomodoroSession& p) {
    w.begin_object();
    w.field_u64("block_id", p.block_id);
    w.field_u64("focus_secs", p.focus_secs);
    w.field_u64("break_secs", p.break_secs);
    w.field_u64("cycles_total", p.cycles_total);
    w.field_u64("cycle_index", p.cycle_index);
    w.field_string("phase", to_string(p.phase));
    w.field_u64("phase_ends_unix", p.phase_ends_unix);
    w.end_object();
}

void write_pomodoro_status(Writer& w, const PomodoroStatus& p) {
    w.begin_object();
    w.field_u64("block_id", p.block_id);
    w.field_string("phase", to_string(p.phase));
    w.field_u64("phase_ends_unix", p.phase_ends_unix);
    w.field_u64("cycle_index", p.cycle_index);
    w.field_u64("cycles_total", p.cycles_total);
    w.end_object();
}

void write_break_record(Writer& w, const BreakRecord& r) {
    w.begin_object();
    w.field_u64("block_id", r.block_id);
    w.field_u64("start_unix", r.start_unix);
    w.field_u64("secs", r.secs);
    w.field_i64("day", r.day);
    w.end_object();
}

void write_allowance_ledger(Writer& w, const AllowanceLedger& l) {
    w.begin_object();
    w.field_u64("block_id", l.block_id);
    w.field_i64("day", l.day);
    w.field_u64("used_secs", l.used_secs);
    w.end_object();
}

void write_allowance_status(Writer& w, const AllowanceStatus& s) {
    w.begin_object();
    w.field_u64("block_id", s.block_id);
    w.key("policy");
    write_allowance_policy(w, s.policy);
    w.field_u64("budget_secs", s.view.budget_secs);
    w.field_u64("remaining_secs", s.view.remaining_secs);
    w.field_opt_u64("next_free_unix", s.view.next_free_unix);
    w.field_u64("next_free_secs", s.view.next_free_secs);
    w.end_object();
}

void write_focus_session(Writer& w, const FocusSession& s) {
    w.begin_object();
    w.field_u64("block_id", s.block_id);
    w.field_string("name", s.name);
    w.field_u64("started_at_unix", s.started_at_unix);
    w.field_u64("ended_at_unix", s.ended_at_unix);
    w.field_string("origin", to_string(s.origin));
    w.field_u64("duration_secs", s.duration_secs);
    w.end_object();
}

void write_day_stat(Writer& w, const DayStat& d) {
    w.begin_object();
    w.field_i64("day", d.day);
    w.field_u64("focus_secs", d.focus_secs);
    w.field_u64("sessions_completed", d.sessions_completed);
    w.field_u64("breaks_taken", d.breaks_taken);
    w.field_u64("break_secs", d.break_secs);
    w.field_u64("breaks_refused", d.breaks_refused);
    w.field_u64("app_kills", d.app_kills);
    w.end_object();
}

void write_lifetime_totals(Writer& w, const LifetimeTotals& t) {
    w.begin_object();
    w.field_u64("focus_secs", t.focus_secs);
    w.field_u64("sessions", t.sessions);
    w.field_u64("app_kills", t.app_kills);
    w.field_u64("breaks_refused", t.breaks_refused);
    w.end_object();
}

void write_usage_stats(Writer& w, const UsageStats& s) {
    w.begin_object();
    w.field_list("sessions", s.sessions, write_focus_session);
    w.field_list("days", s.days, write_day_stat);
    w.key("totals");
    write_lifetime_totals(w, s.totals);
    w.end_object();
}

namespace {

template <class Status>
void write_tagged_reason(Writer& w, std::string_view kind, bool with_reason, const Status& s) {
    w.begin_object();
    w.field_string("kind", kind);
    if (with_reason) w.field_string("reason", s.reason);
    w.end_object();
}

}  // namespace

void write_browser_policy_status(Writer& w, const BrowserPolicyStatus& s) {
    w.begin_object();
    w.field_string("browser", s.browser);
    w.field_string("path", s.path);
    w.key("state");
    w.begin_object();
    w.field_string("kind", to_string(s.state.kind));
    if (s.state.kind == BrowserPolicyState::Kind::Failed) {
        w.field_string("fail_kind", to_string(s.state.fail_kind));
        w.field_string("reason", s.state.reason);
    }
    w.end_object();
    w.field_u64("since_unix", s.since_unix);
    w.end_object();
}

void write_health(Writer& w, const Health& h) {
    w.begin_object();
    w.field_string("daemon_version", h.daemon_version);
    w.field_string("daemon_exe", h.daemon_exe);
    w.field_string("install_kind", to_string(h.install_kind));
    w.key("nft");
    write_tagged_reason(
        w, to_string(h.nft.kind),
        h.nft.kind == NftStatus::Kind::Failed || h.nft.kind == NftStatus::Kind::StaleTable, h.nft);
    w.key("hosts");
    write_tagged_reason(w, to_string(h.hosts.kind), h.hosts.kind == HostsLockStatus::Kind::Unlocked,
                        h.hosts);
    w.field_u64("hosts_reapplies", h.hosts_reapplies);
    w.field_u64("nft_reinstalls", h.nft_reinstalls);
    w.field_string("proxy", to_string(h.proxy));
    w.field_list("browser_policies", h.browser_policies, write_browser_policy_status);
    w.field_string_list("startup_notes", h.startup_notes);
    w.field_opt_string("last_error", h.last_error);
    w.field_opt_u64("last_error_unix", h.last_error_unix);
    w.end_object();
}

void write_state(Writer& w, const State& s) {
    w.begin_object();
    w.field_u64("next_id", s.next_id);
    w.field_list("blocks", s.blocks, write_block);
    w.field_list("active", s.active, write_active_block);
    w.field_list("schedules", s.schedules, write_schedule);
    w.field_u64("next_schedule_id", s.next_schedule_id);
    w.field_opt_string("password_hash", s.password_hash);
    w.field_list("allowance", s.allowance, write_allowance_ledger);
    w.field_list("breaks", s.breaks, write_break_record);
    w.key("stats");
    write_usage_stats(w, s.stats);
    w.key("pomodoro");
    if (s.pomodoro)
        write_pomodoro_session(w, *s.pomodoro);
    else
        w.null();
    w.key("settings");
    write_settings(w, s.settings);
    w.end_object();
}

void compact_settings_field(Writer& w, const Settings& s) {
    w.key("settings");
    write_settings(w, s);
}

void compact_pomodoro_field(Writer& w, const std::optional<PomodoroStatus>& p) {
    w.key("pomodoro");
    if (p)
        write_pomodoro_status(w, *p);
    else
        w.null();
}

void compact_health_field(Writer& w, const Health& h) {
    w.key("health");
    write_health(w, h);
}

void serialize_block(const Block& b, std::string& out) {
    Writer w;
    write_block(w, b);
    out += w.text();
}

void serialize_block_pretty(const Block& b, std::string& out, int depth) {
    Writer w(true, depth);
    write_block(w, b);
    out += w.text();
}

void serialize_allowance_policy(const AllowancePolicy& p, std::string& out) {
    Writer w;
    write_allowance_policy(w, p);
    out += w.text();
}

std::string serialize_state_pretty(const State& s) {
    Writer w(true);
    write_state(w, s);
    return w.take();
}

// ---- Readers ------------------------------------------------------------------------------

namespace {

template <size_t N>
using Names = std::array<std::string_view, N>;

template <class E, size_t N>
E enum_from_str(const Names<N>& names, std::string_view text) {
    const size_t k = json::index_of(names, text);
    if (k == N) {
        Value at;
        json::fail(at, json::unknown_variant_text(text, names, {}));
    }
    return static_cast<E>(k);
}

}  // namespace

MatcherKind app_matcher_kind_from_str(std::string_view text) {
    return enum_from_str<MatcherKind>(matcher_kind_names, text);
}
LockMode lock_mode_from_str(std::string_view text) {
    return enum_from_str<LockMode>(lock_mode_names, text);
}
OriginatorKind originator_kind_from_str(std::string_view text) {
    return enum_from_str<OriginatorKind>(originator_kind_names, text);
}
PomodoroPhase pomodoro_phase_from_str(std::string_view text) {
    return enum_from_str<PomodoroPhase>(pomodoro_phase_names, text);
}

AppMatcher deserialize_app_matcher(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<3> variant_names{"struct variant AppMatcher::ExePath",
                                            "struct variant AppMatcher::Basename",
                                            "struct variant AppMatcher::Cmdline"};
    const json::TagSplit split =
        json::split_kind_tag(v, "kind", matcher_kind_names, "AppMatcher", false, opt);
    AppMatcher m;
    m.kind = static_cast<MatcherKind>(split.index);
    const std::array<std::string_view, 1> keys{matcher_text_keys[split.index]};
    const uint64_t seen =
        json::walk_payload(v, split, keys, variant_names[split.index], 1, opt,
                           [&](size_t, const Value& x) { m.text = json::expect_string(x, opt); });
    json::require_first(v, seen, keys, 1);
    return m;
}

std::vector<AppMatcher> deserialize_app_matchers(const Value& v, const DecodeOptions& opt) {
    return json::read_list<AppMatcher>(v, opt, deserialize_app_matcher);
}

AllowancePolicy deserialize_allowance_policy(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<2> secs_keys{"secs", "window_secs"};
    static constexpr Names<4> variant_names{"", "struct variant AllowancePolicy::PerDay",
                                            "struct variant AllowancePolicy::RollingWindow",
                                            "struct variant AllowancePolicy::PerBreak"};
    const json::TagSplit split =
        json::split_kind_tag(v, "kind", policy_kind_names, "AllowancePolicy", false, opt);
    AllowancePolicy p;
    p.kind = static_cast<PolicyKind>(split.index);
    const size_t count = p.kind == PolicyKind::Disabled        ? 0
                         : p.kind == PolicyKind::RollingWindow ? 2
                                                               : 1;
    const auto keys = std::span(secs_keys).first(count);
    const uint64_t seen = json::walk_payload(
        v, split, keys, variant_names[split.index], count, opt, [&](size_t k, const Value& x) {
            (k == 0 ? p.secs : p.window_secs) = json::expect_u64(x, opt);
        });
    json::require_first(v, seen, keys, count);
    return p;
}

std::optional<AllowancePolicy> known_or_not_deserialize(const Value* v, const DecodeOptions& opt) {
    if (!v || v->is_null()) return std::nullopt;
    // The desktop application holds the page's allowance as it holds a reply's, so in reply mode
    // it is read as a reply value (numeric tags, empty-map units) whatever the block came from.
    const DecodeOptions& policy_opt = opt.reply_mode ? json::reply_options : opt;
    try {
        return deserialize_allowance_policy(*v, policy_opt);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

LockMode deserialize_lock_mode(const Value& v, const DecodeOptions& opt) {
    return static_cast<LockMode>(json::decode_plain_enum(v, lock_mode_names, false, opt));
}

Block deserialize_block(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<7> names{
        "id", "name", "domains", "apps", "allowance_secs_per_day", "allowance", "lock"};
    Block b;
    const Value* allowance = nullptr;
    json::walk_record(v, names, 4, "struct Block", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                b.id = json::expect_u64(x, opt);
                break;
            case 1:
                b.name = json::expect_string(x, opt);
                break;
            case 2:
                b.domains = json::read_list<std::string>(x, opt, json::expect_string);
                break;
            case 3:
                b.apps = deserialize_app_matchers(x, opt);
                break;
            case 4:
                b.allowance_secs_per_day = json::expect_u64(x, opt);
                break;
            case 5:
                allowance = &x;
                break;
            case 6:
                b.lock = deserialize_lock_mode(x, opt);
                break;
        }
    });
    b.allowance = known_or_not_deserialize(allowance, opt);
    return b;
}

Originator deserialize_originator(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<1> keys{"schedule_id"};
    const json::TagSplit split =
        json::split_kind_tag(v, "kind", originator_kind_names, "Originator", false, opt);
    Originator o;
    o.kind = static_cast<OriginatorKind>(split.index);
    if (o.kind != OriginatorKind::Schedule) {
        json::walk_unit_payload(v, split, opt);
        return o;
    }
    const uint64_t seen = json::walk_payload(
        v, split, keys, "struct variant Originator::Schedule", 1, opt,
        [&](size_t, const Value& x) { o.schedule_id = json::expect_u64(x, opt); });
    json::require_first(v, seen, keys, 1);
    return o;
}

ActiveBlock deserialize_active_block(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<8> names{"block",      "started_at_unix",  "ends_at_unix",
                                    "originator", "break_until_unix", "apps_enforced",
                                    "lock",       "allowance"};
    ActiveBlock a;
    json::walk_record(v, names, 3, "struct ActiveBlock", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                a.block = deserialize_block(x, opt);
                break;
            case 1:
                a.started_at_unix = json::expect_u64(x, opt);
                break;
            case 2:
                a.ends_at_unix = json::expect_u64(x, opt);
                break;
            case 3:
                a.originator = deserialize_originator(x, opt);
                break;
            case 4:
                a.break_until_unix = json::expect_opt_u64(x, opt);
                break;
            case 5:
                a.apps_enforced = json::expect_bool(x, opt);
                break;
            case 6:
                a.lock = deserialize_lock_mode(x, opt);
                break;
            case 7:
                // Strict, unlike the block's own `allowance`.
                if (!x.is_null()) a.allowance = deserialize_allowance_policy(x, opt);
                break;
        }
    });
    return a;
}

std::vector<ActiveBlock> old_or_new_deserialize(const Value& v, const DecodeOptions& opt) {
    if (v.is_null()) return {};
    if (v.is_array()) {
        try {
            return json::read_list<ActiveBlock>(v, opt, deserialize_active_block);
        } catch (const DecodeError&) {
        }
    }
    try {
        return {deserialize_active_block(v, opt)};
    } catch (const DecodeError&) {
    }
    json::fail(v, "data did not match any variant of untagged enum OldOrNew");
}

Schedule deserialize_schedule(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<7> names{
        "id", "name", "block_id", "days", "start_minute", "duration_minutes", "enabled"};
    Schedule s;
    json::walk_record(v, names, 7, "struct Schedule", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                s.id = json::expect_u64(x, opt);
                break;
            case 1:
                s.name = json::expect_string(x, opt);
                break;
            case 2:
                s.block_id = json::expect_u64(x, opt);
                break;
            case 3:
                s.days = json::expect_u8(x, opt);
                break;
            case 4:
                s.start_minute = json::expect_u16(x, opt);
                break;
            case 5:
                s.duration_minutes = json::expect_u16(x, opt);
                break;
            case 6:
                s.enabled = json::expect_bool(x, opt);
                break;
        }
    });
    return s;
}

Settings deserialize_settings(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<2> names{"notifications", "instant_breaks"};
    Settings s;
    json::walk_record(v, names, 0, "struct Settings", opt, [&](size_t k, const Value& x) {
        (k == 0 ? s.notifications : s.instant_breaks) = json::expect_bool(x, opt);
    });
    return s;
}

PomodoroPhase deserialize_pomodoro_phase(const Value& v, const DecodeOptions& opt) {
    return static_cast<PomodoroPhase>(json::decode_plain_enum(v, pomodoro_phase_names, false, opt));
}

std::optional<PomodoroSession> deserialize_pomodoro_session(const Value& v,
                                                            const DecodeOptions& opt) {
    if (v.is_null()) return std::nullopt;
    static constexpr Names<7> names{"block_id",    "focus_secs", "break_secs",     "cycles_total",
                                    "cycle_index", "phase",      "phase_ends_unix"};
    PomodoroSession p;
    json::walk_record(v, names, 7, "struct PomodoroSession", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                p.block_id = json::expect_u64(x, opt);
                break;
            case 1:
                p.focus_secs = json::expect_u64(x, opt);
                break;
            case 2:
                p.break_secs = json::expect_u64(x, opt);
                break;
            case 3:
                p.cycles_total = json::expect_u32(x, opt);
                break;
            case 4:
                p.cycle_index = json::expect_u32(x, opt);
                break;
            case 5:
                p.phase = deserialize_pomodoro_phase(x, opt);
                break;
            case 6:
                p.phase_ends_unix = json::expect_u64(x, opt);
                break;
        }
    });
    return p;
}

BreakRecord deserialize_break_record(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<4> names{"block_id", "start_unix", "secs", "day"};
    BreakRecord r;
    json::walk_record(v, names, 4, "struct BreakRecord", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                r.block_id = json::expect_u64(x, opt);
                break;
            case 1:
                r.start_unix = json::expect_u64(x, opt);
                break;
            case 2:
                r.secs = json::expect_u64(x, opt);
                break;
            case 3:
                r.day = json::expect_i64(x, opt);
                break;
        }
    });
    return r;
}

AllowanceLedger deserialize_allowance_ledger(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<3> names{"block_id", "day", "used_secs"};
    AllowanceLedger l;
    json::walk_record(v, names, 3, "struct AllowanceLedger", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                l.block_id = json::expect_u64(x, opt);
                break;
            case 1:
                l.day = json::expect_i64(x, opt);
                break;
            case 2:
                l.used_secs = json::expect_u64(x, opt);
                break;
        }
    });
    return l;
}

SessionOrigin deserialize_session_origin(const Value& v, const DecodeOptions& opt) {
    return static_cast<SessionOrigin>(json::decode_plain_enum(v, session_origin_names, false, opt));
}

FocusSession deserialize_focus_session(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<6> names{"block_id",      "name",   "started_at_unix",
                                    "ended_at_unix", "origin", "duration_secs"};
    FocusSession s;
    json::walk_record(v, names, 6, "struct FocusSession", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                s.block_id = json::expect_u64(x, opt);
                break;
            case 1:
                s.name = json::expect_string(x, opt);
                break;
            case 2:
                s.started_at_unix = json::expect_u64(x, opt);
                break;
            case 3:
                s.ended_at_unix = json::expect_u64(x, opt);
                break;
            case 4:
                s.origin = deserialize_session_origin(x, opt);
                break;
            case 5:
                s.duration_secs = json::expect_u64(x, opt);
                break;
        }
    });
    return s;
}

DayStat deserialize_day_stat(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<7> names{"day",          "focus_secs", "sessions_completed",
                                    "breaks_taken", "break_secs", "breaks_refused",
                                    "app_kills"};
    DayStat d;
    json::walk_record(v, names, 7, "struct DayStat", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                d.day = json::expect_i64(x, opt);
                break;
            case 1:
                d.focus_secs = json::expect_u64(x, opt);
                break;
            case 2:
                d.sessions_completed = json::expect_u32(x, opt);
                break;
            case 3:
                d.breaks_taken = json::expect_u32(x, opt);
                break;
            case 4:
                d.break_secs = json::expect_u64(x, opt);
                break;
            case 5:
                d.breaks_refused = json::expect_u32(x, opt);
                break;
            case 6:
                d.app_kills = json::expect_u32(x, opt);
                break;
        }
    });
    return d;
}

LifetimeTotals deserialize_lifetime_totals(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<4> names{"focus_secs", "sessions", "app_kills", "breaks_refused"};
    LifetimeTotals t;
    uint64_t* const fields[] = {&t.focus_secs, &t.sessions, &t.app_kills, &t.breaks_refused};
    json::walk_record(v, names, 4, "struct LifetimeTotals", opt,
                      [&](size_t k, const Value& x) { *fields[k] = json::expect_u64(x, opt); });
    return t;
}

UsageStats deserialize_usage_stats(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<3> names{"sessions", "days", "totals"};
    UsageStats s;
    json::walk_record(v, names, 3, "struct UsageStats", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                s.sessions = json::read_list<FocusSession>(x, opt, deserialize_focus_session);
                break;
            case 1:
                s.days = json::read_list<DayStat>(x, opt, deserialize_day_stat);
                break;
            case 2:
                s.totals = deserialize_lifetime_totals(x, opt);
                break;
        }
    });
    return s;
}

State deserialize_state_value(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<11> names{
        "next_id",   "blocks", "active", "schedules", "next_schedule_id", "password_hash",
        "allowance", "breaks", "stats",  "pomodoro",  "settings"};
    State s;
    json::walk_record(v, names, 2, "struct State", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                s.next_id = json::expect_u64(x, opt);
                break;
            case 1:
                s.blocks = json::read_list<Block>(x, opt, deserialize_block);
                break;
            case 2:
                s.active = old_or_new_deserialize(x, opt);
                break;
            case 3:
                s.schedules = json::read_list<Schedule>(x, opt, deserialize_schedule);
                break;
            case 4:
                s.next_schedule_id = json::expect_u64(x, opt);
                break;
            case 5:
                s.password_hash = json::expect_opt_string(x, opt);
                break;
            case 6:
                s.allowance =
                    json::read_list<AllowanceLedger>(x, opt, deserialize_allowance_ledger);
                break;
            case 7:
                s.breaks = json::read_list<BreakRecord>(x, opt, deserialize_break_record);
                break;
            case 8:
                s.stats = deserialize_usage_stats(x, opt);
                break;
            case 9:
                s.pomodoro = deserialize_pomodoro_session(x, opt);
                break;
            case 10:
                s.settings = deserialize_settings(x, opt);
                break;
        }
    });
    return s;
}

State deserialize_state(std::string_view text) {
    return json::decode_document(text, [](const Value& v) { return deserialize_state_value(v); });
}

}  // namespace wm
