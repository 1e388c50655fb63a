// The records of the daemon's replies, with the defaults the desktop application allows.

#include "gui/commands/reply_decode.hpp"
#include "gui/commands/reply_decode_internal.hpp"

namespace wm::gui {

using detail::read_list;
using detail::read_record;

// Turns parsed JSON values into the model's records. Nearly every record reader lists its keys in
// a fixed array and lets read_record hand each value to a lambda, which picks the member by the
// key's index. Order in that array therefore matters three ways: it is the array form's order, the
// required keys come first, and the switch cases follow it. A member whose optional key is absent
// keeps what the struct was built with. List readers pass a record reader to read_list, and nested
// values go to the tagged-value readers. A decoding failure anywhere ends the outermost read,
// except inside a block's own allowance.
template <size_t N>
using Keys = std::array<std::string_view, N>;

// Only `id`, `name`, `domains` and `apps` are required. The two allowance keys and `lock` may be
// missing, so a block without them still decodes. The two allowance members are filled separately
// here, and neither is derived from the other.
Block deserialize_block(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<7> keys{"id",        "name", "domains", "apps", "allowance_secs_per_day",
                                  "allowance", "lock"};
    Block b;
    // Stays null when the key never appears, which known_or_not_deserialize treats like a JSON
    // null.
    const Value* allowance = nullptr;
    read_record(v, keys, 4, "struct Block", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                b.id = json::expect_u64(x, opt);
                break;
            case 1:
                b.name = json::expect_string(x, opt);
                break;
            case 2:
                b.domains = read_list<std::string>(x, opt, json::expect_string);
                break;
            case 3:
                b.apps = deserialize_app_matchers(x, opt);
                break;
            case 4:
                b.allowance_secs_per_day = json::expect_u64(x, opt);
                break;
            // Only the address is kept, so nothing in this value can fail the walk. It points at a
            // value owned by the caller's tree, which must still be alive when it is decoded
            // below.
            case 5:
                allowance = &x;
                break;
            case 6:
                b.lock = deserialize_lock_mode(x, opt);
                break;
        }
    });
    // A policy this reader can't decode leaves the member empty rather than losing the whole
    // block. The helper takes no options: the policy is read with reply_options even if `opt` is
    // something else.
    b.allowance = known_or_not_deserialize(allowance);
    return b;
}

// The first three keys are required, the other five optional. The nested block brings its own
// `lock` and `allowance`, and the keys of the same name here fill separate members. A missing
// outer `lock` leaves a.lock at its default and does not copy a.block.lock.
ActiveBlock deserialize_active_block(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<8> keys{"block",      "started_at_unix",  "ends_at_unix",
                                  "originator", "break_until_unix", "apps_enforced",
                                  "lock",       "allowance"};
    ActiveBlock a;
    // With 3 required keys, an object holding only `block` and `started_at_unix` sets bits 0 and
    // 1. The check then stops at k = 2 and reports `ends_at_unix` as the missing field.
    read_record(v, keys, 3, "struct ActiveBlock", opt, [&](size_t k, const Value& x) {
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

// The same options reach every element, so a list and the records in it are read in one mode.
std::vector<ActiveBlock> deserialize_active_block_list(const Value& v, const DecodeOptions& opt) {
    return read_list<ActiveBlock>(v, opt, deserialize_active_block);
}

// All three keys are required: an entry missing one is refused rather than counted as zero seconds
// used.
AllowanceLedger deserialize_allowance_ledger(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<3> keys{"block_id", "day", "used_secs"};
    AllowanceLedger l;
    read_record(v, keys, 3, "struct AllowanceLedger", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                l.block_id = json::expect_u64(x, opt);
                break;
            // The day is read as a signed number, as in deserialize_day_stat, unlike the unsigned
            // ids and seconds beside it.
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

// The view's keys stand at the level of the status's own two keys; they are looked at only
// once `block_id` and `policy` are known to be there. Only the object form is read.
AllowanceStatus deserialize_allowance_status(const Value& v, const DecodeOptions& opt) {
    // Two key sets over one object: each walk skips the other's keys as unknown. A key added to
    // the status must go into just one of them, or it would be read twice.
    static constexpr Keys<2> keys{"block_id", "policy"};
    static constexpr Keys<4> view_keys{"budget_secs", "remaining_secs", "next_free_unix",
                                       "next_free_secs"};
    constexpr std::string_view shape = "struct AllowanceStatus";
    AllowanceStatus s;
    // This walk goes straight to walk_fields instead of read_record, because read_record would
    // also take the array form.
    const uint64_t seen = json::walk_fields(v, keys, shape, opt, [&](size_t k, const Value& x) {
        if (k == 0)
            s.block_id = json::expect_u64(x, opt);
        else
            s.policy = deserialize_allowance_policy(x, opt);
    });
    // Checked before the second walk starts, so an object lacking `policy` and also holding a
    // malformed `budget_secs` is reported for the missing `policy`.
    detail::require_leading(v, seen, keys, 2);
    const uint64_t view_seen =
        json::walk_fields(v, view_keys, shape, opt, [&](size_t k, const Value& x) {
            switch (k) {
                case 0:
                    s.view.budget_secs = json::expect_u64(x, opt);
                    break;
                case 1:
                    s.view.remaining_secs = json::expect_u64(x, opt);
                    break;
                // The one view key that may be left out, or be given without a value through the
                // optional reader.
                case 2:
                    s.view.next_free_unix = json::expect_opt_u64(x, opt);
                    break;
                case 3:
                    s.view.next_free_secs = json::expect_u64(x, opt);
                    break;
            }
        });
    // The indexes point into view_keys, not keys. Index 2, `next_free_unix`, is left out because
    // it is optional. The required keys are not a leading run here, so require_leading would not
    // do: asking it for 4 keys would demand `next_free_unix`, and asking for 2 would miss
    // `next_free_secs`.
    json::require_fields(v, view_seen, view_keys, {0, 1, 3});
    return s;
}

namespace {

// No key is required, so an empty object decodes to a default status. A key that is present must
// still hold a value its reader accepts, or the whole list this entry belongs to fails.
BrowserPolicyStatus deserialize_browser_policy_status(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<4> keys{"browser", "path", "state", "since_unix"};
    BrowserPolicyStatus s;
    read_record(v, keys, 0, "struct BrowserPolicyStatus", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                s.browser = json::expect_string(x, opt);
                break;
            case 1:
                s.path = json::expect_string(x, opt);
                break;
            case 2:
                s.state = deserialize_browser_policy_state(x, opt);
                break;
            case 3:
                s.since_unix = json::expect_u64(x, opt);
                break;
        }
    });
    return s;
}

}  // namespace

// All six keys are required, so no session is built from partial data.
FocusSession deserialize_focus_session(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<6> keys{"block_id",      "name",   "started_at_unix",
                                  "ended_at_unix", "origin", "duration_secs"};
    FocusSession s;
    read_record(v, keys, 6, "struct FocusSession", opt, [&](size_t k, const Value& x) {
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
            // Taken as sent, not worked out from the two times: a session from 1000 to 1600 with a
            // duration of 500 keeps 500.
            case 5:
                s.duration_secs = json::expect_u64(x, opt);
                break;
        }
    });
    return s;
}

// All seven keys are required, so a day without activity must still carry its zeros.
DayStat deserialize_day_stat(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<7> keys{"day",          "focus_secs", "sessions_completed",
                                  "breaks_taken", "break_secs", "breaks_refused",
                                  "app_kills"};
    DayStat d;
    read_record(v, keys, 7, "struct DayStat", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                d.day = json::expect_i64(x, opt);
                break;
            case 1:
                d.focus_secs = json::expect_u64(x, opt);
                break;
            // The counts are read as 32-bit numbers and the seconds as 64-bit ones. The lifetime
            // totals read their counts as 64-bit, so the two records don't share a width for
            // `app_kills` and `breaks_refused`.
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

std::vector<AllowanceLedger> deserialize_allowance_ledger_list(const Value& v,
                                                               const DecodeOptions& opt) {
    return read_list<AllowanceLedger>(v, opt, deserialize_allowance_ledger);
}

std::vector<AllowanceStatus> deserialize_allowance_status_list(const Value& v,
                                                               const DecodeOptions& opt) {
    return read_list<AllowanceStatus>(v, opt, deserialize_allowance_status);
}

// All five keys are required. The numbers are stored as read: `cycle_index` is not compared with
// `cycles_total` here, so code that uses them together can't take their relation from this reader.
PomodoroStatus deserialize_pomodoro_status(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<5> keys{"block_id", "phase", "phase_ends_unix", "cycle_index",
                                  "cycles_total"};
    PomodoroStatus p;
    read_record(v, keys, 5, "struct PomodoroStatus", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                p.block_id = json::expect_u64(x, opt);
                break;
            case 1:
                p.phase = deserialize_pomodoro_phase(x, opt);
                break;
            case 2:
                p.phase_ends_unix = json::expect_u64(x, opt);
                break;
            case 3:
                p.cycle_index = json::expect_u32(x, opt);
                break;
            case 4:
                p.cycles_total = json::expect_u32(x, opt);
                break;
        }
    });
    return p;
}

// Both switches are optional: an object naming only `instant_breaks` changes that one and leaves
// `notifications` as Settings sets it.
Settings deserialize_settings(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<2> keys{"notifications", "instant_breaks"};
    Settings s;
    // Two keys mean k is 0 or 1. A third key would need a real switch, since any index but 0 lands
    // in instant_breaks.
    read_record(v, keys, 0, "struct Settings", opt, [&](size_t k, const Value& x) {
        (k == 0 ? s.notifications : s.instant_breaks) = json::expect_bool(x, opt);
    });
    return s;
}

// Every key is optional, so a reply that lacks some of them still gives a usable record. An absent
// key can't be told from one sent with the default value.
Health deserialize_health(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<12> keys{"daemon_version",
                                   "daemon_exe",
                                   "install_kind",
                                   "nft",
                                   "hosts",
                                   "hosts_reapplies",
                                   "nft_reinstalls",
                                   "proxy",
                                   "browser_policies",
                                   "startup_notes",
                                   "last_error",
                                   "last_error_unix"};
    Health h;
    read_record(v, keys, 0, "struct Health", opt, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                h.daemon_version = json::expect_string(x, opt);
                break;
            case 1:
                h.daemon_exe = json::expect_string(x, opt);
                break;
            case 2:
                h.install_kind = deserialize_install_kind(x, opt);
                break;
            case 3:
                h.nft = deserialize_nft_status(x, opt);
                break;
            case 4:
                h.hosts = deserialize_hosts_lock_status(x, opt);
                break;
            case 5:
                h.hosts_reapplies = json::expect_u32(x, opt);
                break;
            case 6:
                h.nft_reinstalls = json::expect_u32(x, opt);
                break;
            case 7:
                h.proxy = deserialize_proxy_state(x, opt);
                break;
            // This nested list is strict: one entry that fails to decode fails the whole health
            // record, not just that entry.
            case 8:
                h.browser_policies = deserialize_browser_policy_status_list(x, opt);
                break;
            case 9:
                h.startup_notes = read_list<std::string>(x, opt, json::expect_string);
                break;
            case 10:
                h.last_error = json::expect_opt_string(x, opt);
                break;
            // Read independently of `last_error`: either may be set without the other, and nothing
            // here ties the two together.
            case 11:
                h.last_error_unix = json::expect_opt_u64(x, opt);
                break;
        }
    });
    return h;
}

std::vector<BrowserPolicyStatus> deserialize_browser_policy_status_list(const Value& v,
                                                                        const DecodeOptions& opt) {
    return read_list<BrowserPolicyStatus>(v, opt, deserialize_browser_policy_status);
}

// All seven keys are required, `enabled` included: a schedule that doesn't say whether it is on is
// refused instead of given a default.
Schedule deserialize_schedule(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<7> keys{
        "id", "name", "block_id", "days", "start_minute", "duration_minutes", "enabled"};
    Schedule s;
    read_record(v, keys, 7, "struct Schedule", opt, [&](size_t k, const Value& x) {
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

std::vector<Schedule> deserialize_schedule_list(const Value& v, const DecodeOptions& opt) {
    return read_list<Schedule>(v, opt, deserialize_schedule);
}

// All four totals are required and share one type, which allows the pointer table below in place
// of a switch.
LifetimeTotals deserialize_lifetime_totals(const Value& v, const DecodeOptions& opt) {
    static constexpr Keys<4> keys{"focus_secs", "sessions", "app_kills", "breaks_refused"};
    LifetimeTotals t;
    read_record(v, keys, 4, "struct LifetimeTotals", opt, [&](size_t k, const Value& x) {
        // Indexed by k, so the pointers must stand in the order of `keys`: k = 2 is `app_kills`
        // and writes t.app_kills. Swapping two entries would still compile and would silently
        // exchange two totals.
        uint64_t* fields[] = {&t.focus_secs, &t.sessions, &t.app_kills, &t.breaks_refused};
        *fields[k] = json::expect_u64(x, opt);
    });
    return t;
}

std::vector<FocusSession> deserialize_focus_session_list(const Value& v, const DecodeOptions& opt) {
    return read_list<FocusSession>(v, opt, deserialize_focus_session);
}

std::vector<DayStat> deserialize_day_stat_list(const Value& v, const DecodeOptions& opt) {
    return read_list<DayStat>(v, opt, deserialize_day_stat);
}

}  // namespace wm::gui
