// Tagged values (an object holding "kind", or an array whose first element is the tag) and
// plain-text values, as the desktop application reads them.

#include "gui/commands/reply_decode.hpp"
#include "gui/commands/reply_decode_internal.hpp"

namespace wm::gui {

using json::DecodeError;
using json::TagSplit;

namespace {

// The payload of a variant: `keys` in array order, the first `required` of them required.
// Object form: payload keys read in document order, a payload key twice refused, other keys
// ignored. `variant` names the variant for a short array.
template <class OnKey>
void read_payload(const Value& whole, const TagSplit& split, std::span<const std::string_view> keys,
                  size_t required, std::string_view variant, const DecodeOptions& opt,
                  OnKey&& on_key) {
    // The result holds one bit for each payload key found, bit k standing for keys[k];
    // require_leading relies on this.
    const uint64_t seen = json::walk_payload(whole, split, keys, variant, required, opt, on_key);
    // Only the object form is checked by key name. For RollingWindow, an object with `secs` but no
    // `window_secs` gives bit 0 alone, and the failure names `window_secs`. For an array,
    // walk_payload has already been given `required` and the variant's name.
    if (!split.array_form) detail::require_leading(whole, seen, keys, required);
}

// A variant without payload: entries beside the tag are ignored, but an array form holds
// nothing after the tag.
void read_unit_payload(const Value& whole, const TagSplit& split, const DecodeOptions& opt) {
    // With no keys there is nothing to store, hence the empty callback. The call still matters,
    // because it is what applies the array form's rule to a variant without payload.
    json::walk_payload(whole, split, {}, "", 0, opt, [](size_t, const Value&) {});
}

// The optional `reason` of a health status variant.
std::string read_reason(const Value& whole, const TagSplit& split, std::string_view variant,
                        const DecodeOptions& opt) {
    static constexpr std::array<std::string_view, 1> keys{"reason"};
    std::string reason;
    read_payload(whole, split, keys, 0, variant, opt,
                 [&](size_t, const Value& x) { reason = json::expect_string(x, opt); });
    // Still empty when the key was absent, so callers can't tell a missing reason from an empty
    // one.
    return reason;
}

}  // namespace

// The tag is settled first, because it decides which payload keys count. Its index serves both as
// the PolicyKind and as the position in `variants`, so policy_kind_names, the enumerators and
// `variants` must keep one order.
AllowancePolicy deserialize_allowance_policy(const Value& v, const DecodeOptions& opt) {
    static constexpr std::array<std::string_view, 2> keys{"secs", "window_secs"};
    static constexpr std::array<std::string_view, 4> variants{
        "", "struct variant AllowancePolicy::PerDay",
        "struct variant AllowancePolicy::RollingWindow",
        "struct variant AllowancePolicy::PerBreak"};
    const TagSplit split =
        json::split_kind_tag(v, "kind", policy_kind_names, "AllowancePolicy", false, opt);
    AllowancePolicy p;
    p.kind = static_cast<PolicyKind>(split.index);
    // Returns before the payload is read, so `secs` and `window_secs` keep their defaults even if
    // the object holds them.
    if (p.kind == PolicyKind::Disabled) {
        read_unit_payload(v, split, opt);
        return p;
    }
    // RollingWindow takes both keys, the other two kinds only `secs`. With a count of 1, a
    // `window_secs` in a PerDay object is an unknown key: it is ignored and p.window_secs stays at
    // its default.
    const size_t count = p.kind == PolicyKind::RollingWindow ? 2 : 1;
    read_payload(v, split, std::span(keys).first(count), count, variants[split.index], opt,
                 [&](size_t k, const Value& x) {
                     (k == 0 ? p.secs : p.window_secs) = json::expect_u64(x, opt);
                 });
    return p;
}

namespace {

// Each kind carries one required text, stored in the same member whatever the kind. The kind alone
// tells how the text is meant, so the two must be kept together.
AppMatcher deserialize_app_matcher(const Value& v, const DecodeOptions& opt) {
    static constexpr std::array<std::string_view, 3> variants{"struct variant AppMatcher::ExePath",
                                                              "struct variant AppMatcher::Basename",
                                                              "struct variant AppMatcher::Cmdline"};
    const TagSplit split =
        json::split_kind_tag(v, "kind", matcher_kind_names, "AppMatcher", false, opt);
    AppMatcher m;
    m.kind = static_cast<MatcherKind>(split.index);
    // Built on each call because the key's name depends on the kind. The table must follow the
    // order of MatcherKind, or a matcher would be asked for another kind's key.
    const std::array<std::string_view, 1> keys{matcher_text_keys[split.index]};
    read_payload(v, split, keys, 1, variants[split.index], opt,
                 [&](size_t, const Value& x) { m.text = json::expect_string(x, opt); });
    return m;
}

}  // namespace

std::vector<AppMatcher> deserialize_app_matchers(const Value& v, const DecodeOptions& opt) {
    return detail::read_list<AppMatcher>(v, opt, deserialize_app_matcher);
}

// The position found in lock_mode_names becomes the enumerator directly, so reordering the names
// or the enumerators alone would silently change meanings. The other plain-text readers below
// depend on their own tables in the same way.
LockMode deserialize_lock_mode(const Value& v, const DecodeOptions& opt) {
    return static_cast<LockMode>(json::decode_plain_enum(v, lock_mode_names, false, opt));
}

// Only the Schedule kind has a payload, and it must name its `schedule_id`. For any other kind
// that member keeps its default, so check the kind before using it.
Originator deserialize_originator(const Value& v, const DecodeOptions& opt) {
    static constexpr std::array<std::string_view, 1> keys{"schedule_id"};
    const TagSplit split =
        json::split_kind_tag(v, "kind", originator_kind_names, "Originator", false, opt);
    Originator o;
    o.kind = static_cast<OriginatorKind>(split.index);
    if (o.kind != OriginatorKind::Schedule) {
        read_unit_payload(v, split, opt);
        return o;
    }
    read_payload(v, split, keys, 1, "struct variant Originator::Schedule", opt,
                 [&](size_t, const Value& x) { o.schedule_id = json::expect_u64(x, opt); });
    return o;
}

SessionOrigin deserialize_session_origin(const Value& v, const DecodeOptions& opt) {
    return static_cast<SessionOrigin>(json::decode_plain_enum(v, session_origin_names, false, opt));
}

PomodoroPhase deserialize_pomodoro_phase(const Value& v, const DecodeOptions& opt) {
    return static_cast<PomodoroPhase>(json::decode_plain_enum(v, pomodoro_phase_names, false, opt));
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

// Failed and StaleTable carry a reason; every other kind goes through the default branch as a
// variant without payload. A new kind with a reason needs its own case, or the object form would
// drop the reason unnoticed.
NftStatus deserialize_nft_status(const Value& v, const DecodeOptions& opt) {
    const TagSplit split =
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
            read_unit_payload(v, split, opt);
    }
    return s;
}

// Only Unlocked fills `reason`; for the other kinds it stays as built.
HostsLockStatus deserialize_hosts_lock_status(const Value& v, const DecodeOptions& opt) {
    const TagSplit split =
        json::split_kind_tag(v, "kind", hosts_lock_status_names, "HostsLockStatus", true, opt);
    HostsLockStatus s;
    s.kind = static_cast<HostsLockStatus::Kind>(split.index);
    if (s.kind == HostsLockStatus::Kind::Unlocked)
        s.reason = read_reason(v, split, "struct variant HostsLockStatus::Unlocked", opt);
    else
        read_unit_payload(v, split, opt);
    return s;
}

// Only Failed has a payload, and both its keys are optional: a failure sent with neither still
// decodes as Failed, with the default fail_kind and reason.
BrowserPolicyState deserialize_browser_policy_state(const Value& v, const DecodeOptions& opt) {
    static constexpr std::array<std::string_view, 2> keys{"fail_kind", "reason"};
    const TagSplit split = json::split_kind_tag(v, "kind", browser_policy_state_names,
                                                "BrowserPolicyState", true, opt);
    BrowserPolicyState s;
    s.kind = static_cast<BrowserPolicyState::Kind>(split.index);
    if (s.kind != BrowserPolicyState::Kind::Failed) {
        read_unit_payload(v, split, opt);
        return s;
    }
    read_payload(v, split, keys, 0, "struct variant BrowserPolicyState::Failed", opt,
                 [&](size_t k, const Value& x) {
                     // In the array form the fail kind comes before the reason, following `keys`.
                     if (k == 0)
                         s.fail_kind = deserialize_policy_fail_kind(x, opt);
                     else
                         s.reason = json::expect_string(x, opt);
                 });
    return s;
}

// The lenient reader behind a block's `allowance`. An absent key, a null and a policy that fails
// to decode all give an empty result, so the caller can't tell them apart. An active block's own
// `allowance` does not come through here, and its failures are reported.
std::optional<AllowancePolicy> known_or_not_deserialize(const Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    try {
        // A failure halfway, such as a known kind without its `secs`, discards the whole policy;
        // no partly filled one is returned. Only DecodeError is caught, so any other exception
        // still reaches the caller.
        return deserialize_allowance_policy(*v, reply_options);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace wm::gui
