// Readers of the records that only a status reply carries: the allowance and pomodoro status and
// the health report with its parts. Their writers stand beside the other records' in
// model_json.cpp; the daemon never reads them back.

#include <array>

#include "core/model_json.hpp"

namespace wm {

namespace {

template <size_t N>
using Names = std::array<std::string_view, N>;

// The optional `reason` of a health status variant.
std::string read_reason(const Value& whole, const json::TagSplit& split, std::string_view variant,
                        const DecodeOptions& opt) {
    static constexpr Names<1> keys{"reason"};
    std::string reason;
    json::walk_payload(whole, split, keys, variant, 0, opt,
                       [&](size_t, const Value& x) { reason = json::expect_string(x, opt); });
    return reason;
}

}  // namespace

// The view's keys stand at the level of the status's own two keys; they are looked at only once
// `block_id` and `policy` are known to be there. Only the object form is read.
AllowanceStatus deserialize_allowance_status(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<2> keys{"block_id", "policy"};
    static constexpr Names<4> view_keys{"budget_secs", "remaining_secs", "next_free_unix",
                                        "next_free_secs"};
    constexpr std::string_view record = "struct AllowanceStatus";
    AllowanceStatus s;
    const uint64_t seen = json::walk_fields(v, keys, record, opt, [&](size_t k, const Value& x) {
        if (k == 0)
            s.block_id = json::expect_u64(x, opt);
        else
            s.policy = deserialize_allowance_policy(x, opt);
    });
    json::require_first(v, seen, keys, 2);
    const uint64_t view_seen =
        json::walk_fields(v, view_keys, record, opt, [&](size_t k, const Value& x) {
            switch (k) {
                case 0:
                    s.view.budget_secs = json::expect_u64(x, opt);
                    break;
                case 1:
                    s.view.remaining_secs = json::expect_u64(x, opt);
                    break;
                case 2:
                    s.view.next_free_unix = json::expect_opt_u64(x, opt);
                    break;
                case 3:
                    s.view.next_free_secs = json::expect_u64(x, opt);
                    break;
            }
        });
    json::require_fields(v, view_seen, view_keys, {0, 1, 3});
    return s;
}

PomodoroStatus deserialize_pomodoro_status(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<5> names{"block_id", "phase", "phase_ends_unix", "cycle_index",
                                    "cycles_total"};
    PomodoroStatus p;
    json::walk_record(v, names, 5, "struct PomodoroStatus", opt, [&](size_t k, const Value& x) {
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

InstallKind deserialize_install_kind(const Value& v, const DecodeOptions& opt) {
    return static_cast<InstallKind>(json::decode_plain_enum(v, install_kind_names, true, opt));
}

ProxyState deserialize_proxy_state(const Value& v, const DecodeOptions& opt) {
    return static_cast<ProxyState>(json::decode_plain_enum(v, proxy_state_names, true, opt));
}

PolicyFailKind deserialize_policy_fail_kind(const Value& v, const DecodeOptions& opt) {
    return static_cast<PolicyFailKind>(
        json::decode_plain_enum(v, policy_fail_kind_names, true, opt));
}

NftStatus deserialize_nft_status(const Value& v, const DecodeOptions& opt) {
    const json::TagSplit split =
        json::split_kind_tag(v, "kind", nft_status_names, "NftStatus", true, opt);
    NftStatus s;
    s.kind = static_cast<NftStatus::Kind>(split.index);
    switch (s.kind) {
        case NftStatus::Kind::Failed:
            s.reason = read_reason(v, split, "struct variant NftStatus::Failed", opt);
            break;
        case NftStatus::Kind::StaleTable:
            s.reason = read_reason(v, split, "struct variant NftStatus::StaleTable", opt);
            break;
        default:
            json::walk_unit_payload(v, split, opt);
    }
    return s;
}

HostsLockStatus deserialize_hosts_lock_status(const Value& v, const DecodeOptions& opt) {
    const json::TagSplit split =
        json::split_kind_tag(v, "kind", hosts_lock_status_names, "HostsLockStatus", true, opt);
    HostsLockStatus s;
    s.kind = static_cast<HostsLockStatus::Kind>(split.index);
    if (s.kind == HostsLockStatus::Kind::Unlocked)
        s.reason = read_reason(v, split, "struct variant HostsLockStatus::Unlocked", opt);
    else
        json::walk_unit_payload(v, split, opt);
    return s;
}

BrowserPolicyState deserialize_browser_policy_state(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<2> keys{"fail_kind", "reason"};
    const json::TagSplit split = json::split_kind_tag(v, "kind", browser_policy_state_names,
                                                      "BrowserPolicyState", true, opt);
    BrowserPolicyState s;
    s.kind = static_cast<BrowserPolicyState::Kind>(split.index);
    if (s.kind != BrowserPolicyState::Kind::Failed) {
        json::walk_unit_payload(v, split, opt);
        return s;
    }
    json::walk_payload(v, split, keys, "struct variant BrowserPolicyState::Failed", 0, opt,
                       [&](size_t k, const Value& x) {
                           if (k == 0)
                               s.fail_kind = deserialize_policy_fail_kind(x, opt);
                           else
                               s.reason = json::expect_string(x, opt);
                       });
    return s;
}

BrowserPolicyStatus deserialize_browser_policy_status(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<4> names{"browser", "path", "state", "since_unix"};
    BrowserPolicyStatus s;
    json::walk_record(v, names, 0, "struct BrowserPolicyStatus", opt,
                      [&](size_t k, const Value& x) {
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

Health deserialize_health(const Value& v, const DecodeOptions& opt) {
    static constexpr Names<12> names{"daemon_version",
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
    json::walk_record(v, names, 0, "struct Health", opt, [&](size_t k, const Value& x) {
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
            case 8:
                h.browser_policies =
                    json::read_list<BrowserPolicyStatus>(x, opt, deserialize_browser_policy_status);
                break;
            case 9:
                h.startup_notes = json::read_list<std::string>(x, opt, json::expect_string);
                break;
            case 10:
                h.last_error = json::expect_opt_string(x, opt);
                break;
            case 11:
                h.last_error_unix = json::expect_opt_u64(x, opt);
                break;
        }
    });
    return h;
}

}  // namespace wm
