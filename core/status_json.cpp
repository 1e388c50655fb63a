// The records that only a status reply carries: the allowance and pomodoro status and the health
// report with its parts. The daemon writes them; the desktop application reads them, where every
// health tag and plain text falls back to `unknown` for a name this version does not know.

#include "core/json_fields.hpp"
#include "core/model_json.hpp"

namespace wm {

using json::Field;
using json::field;
using json::kOptional;
using json::Writer;

// The view's keys stand at the level of the status's own two keys.
constexpr Field<AllowanceStatus> allowance_status_fields[] = {
    field<json::U64, &AllowanceStatus::block_id>("block_id"),
    field<json::TaggedKind<allowance_policy_union>, &AllowanceStatus::policy>("policy"),
};
// These three unflagged keys have to be present for `require_fields` to be satisfied; only
// `next_free_unix` carries `kOptional`. The table is run against the same JSON object as the one
// above, so a key name added here must not clash with `block_id` or `policy`.
constexpr Field<AllowanceView> allowance_view_fields[] = {
    field<json::U64, &AllowanceView::budget_secs>("budget_secs"),
    field<json::U64, &AllowanceView::remaining_secs>("remaining_secs"),
    field<json::Opt<json::U64>, &AllowanceView::next_free_unix>("next_free_unix", kOptional),
    field<json::U64, &AllowanceView::next_free_secs>("next_free_secs"),
};

// No field here is optional, and the phase enum is declared without the trailing `true` that the
// health enums below pass. Unlike a health tag, a phase name outside `pomodoro_phase_names`
// therefore has no `unknown` to fall back to.
constexpr Field<PomodoroStatus> pomodoro_status_fields[] = {
    field<json::U64, &PomodoroStatus::block_id>("block_id"),
    field<json::Enum<PomodoroPhase, pomodoro_phase_names>, &PomodoroStatus::phase>("phase"),
    field<json::U64, &PomodoroStatus::phase_ends_unix>("phase_ends_unix"),
    field<json::U32, &PomodoroStatus::cycle_index>("cycle_index"),
    field<json::U32, &PomodoroStatus::cycles_total>("cycles_total"),
};
constexpr json::Record<PomodoroStatus> pomodoro_status_record{"struct PomodoroStatus",
                                                              pomodoro_status_fields};

// ---- Health -------------------------------------------------------------------------------

using InstallKindKind = json::Enum<InstallKind, install_kind_names, true>;
using ProxyStateKind = json::Enum<ProxyState, proxy_state_names, true>;
using PolicyFailKindKind = json::Enum<PolicyFailKind, policy_fail_kind_names, true>;

// One field table serves both variants that carry a reason, since both keep their text in the same
// `NftStatus::reason` member.
constexpr Field<NftStatus> nft_reason_fields[] = {
    field<json::String, &NftStatus::reason>("reason", kOptional)};
// The entries do not say which kind they describe; they are matched by position. Their order has
// to follow `nft_status_names`, so a new kind needs an entry at the same place in both tables,
// with an empty field list when it carries no data.
constexpr json::Variant<NftStatus> nft_variants[] = {
    {"", {}},
    {"struct variant NftStatus::Failed", nft_reason_fields},
    {"struct variant NftStatus::StaleTable", nft_reason_fields},
    {"", {}},
    {"", {}},
};
// Ties together the member that holds the kind, the tag names and the per-kind fields, so reading
// and writing use one description. The final `true` is the same switch the health enums above set,
// which gives this tag its fallback.
constexpr json::Tagged<NftStatus, NftStatus::Kind> nft_union{"NftStatus", &NftStatus::kind,
                                                             nft_status_names, nft_variants, true};

constexpr Field<HostsLockStatus> hosts_reason_fields[] = {
    field<json::String, &HostsLockStatus::reason>("reason", kOptional)};
// Positional like `nft_variants`: the second entry is the kind that brings a reason, the other
// three bring only their tag.
constexpr json::Variant<HostsLockStatus> hosts_variants[] = {
    {"", {}},
    {"struct variant HostsLockStatus::Unlocked", hosts_reason_fields},
    {"", {}},
    {"", {}},
};
constexpr json::Tagged<HostsLockStatus, HostsLockStatus::Kind> hosts_union{
    "HostsLockStatus", &HostsLockStatus::kind, hosts_lock_status_names, hosts_variants, true};

// `fail_kind` is itself an enum with a fallback, so a reply can hold a known failed state together
// with a failure kind this reader has no name for. Both keys are optional, so a bare failed tag
// can be read too.
constexpr Field<BrowserPolicyState> policy_failed_fields[] = {
    field<PolicyFailKindKind, &BrowserPolicyState::fail_kind>("fail_kind", kOptional),
    field<json::String, &BrowserPolicyState::reason>("reason", kOptional),
};
// Two entries to a line, but still one flat list in the order of `browser_policy_state_names`: the
// fields belong to the fourth kind.
constexpr json::Variant<BrowserPolicyState> policy_state_variants[] = {
    {"", {}}, {"", {}},
    {"", {}}, {"struct variant BrowserPolicyState::Failed", policy_failed_fields},
    {"", {}},
};
constexpr json::Tagged<BrowserPolicyState, BrowserPolicyState::Kind> policy_state_union{
    "BrowserPolicyState", &BrowserPolicyState::kind, browser_policy_state_names,
    policy_state_variants, true};

// `state` nests the tagged union defined just above, which is why that union has to be declared
// before this table.
constexpr Field<BrowserPolicyStatus> browser_policy_status_fields[] = {
    field<json::String, &BrowserPolicyStatus::browser>("browser", kOptional),
    field<json::String, &BrowserPolicyStatus::path>("path", kOptional),
    field<json::TaggedKind<policy_state_union>, &BrowserPolicyStatus::state>("state", kOptional),
    field<json::U64, &BrowserPolicyStatus::since_unix>("since_unix", kOptional),
};
constexpr json::Record<BrowserPolicyStatus> browser_policy_status_record{
    "struct BrowserPolicyStatus", browser_policy_status_fields};

// Every row is `kOptional`, so a report that lacks some of these keys can still be read. Keep that
// flag on new rows, or replies written before the key existed would be refused. Nested parts are
// reached through `nft_union`, `hosts_union` and `browser_policy_status_record`, which must stay
// above this table.
constexpr Field<Health> health_fields[] = {
    field<json::String, &Health::daemon_version>("daemon_version", kOptional),
    field<json::String, &Health::daemon_exe>("daemon_exe", kOptional),
    field<InstallKindKind, &Health::install_kind>("install_kind", kOptional),
    field<json::TaggedKind<nft_union>, &Health::nft>("nft", kOptional),
    field<json::TaggedKind<hosts_union>, &Health::hosts>("hosts", kOptional),
    field<json::U32, &Health::hosts_reapplies>("hosts_reapplies", kOptional),
    field<json::U32, &Health::nft_reinstalls>("nft_reinstalls", kOptional),
    field<ProxyStateKind, &Health::proxy>("proxy", kOptional),
    field<json::List<json::RecordKind<browser_policy_status_record>>, &Health::browser_policies>(
        "browser_policies", kOptional),
    field<json::List<json::String>, &Health::startup_notes>("startup_notes", kOptional),
    field<json::Opt<json::String>, &Health::last_error>("last_error", kOptional),
    field<json::Opt<json::U64>, &Health::last_error_unix>("last_error_unix", kOptional),
};
constexpr json::Record<Health> health_record{"struct Health", health_fields};

// ---- Writers ------------------------------------------------------------------------------

void write_allowance_status(Writer& w, const AllowanceStatus& s) {
    // Both calls write into the one open object, so no `view` key appears: the result has the
    // shape {"block_id":7,"policy":…,"budget_secs":600,"remaining_secs":120,…}. Both readers below
    // depend on this flat layout.
    w.begin_object();
    json::write_members<AllowanceStatus>(w, s, allowance_status_fields);
    json::write_members<AllowanceView>(w, s.view, allowance_view_fields);
    w.end_object();
}

// Described as the record it is, its view one field of its own.
void describe_allowance_status(json::Describer& d, const AllowanceStatus& s) {
    // The view's record is opened inside the outer one and has to be closed first, hence the two
    // `end_record` calls. The `view` key exists only in this description, not in the JSON.
    d.begin_record("struct AllowanceStatus");
    json::describe_members<AllowanceStatus>(d, s, allowance_status_fields);
    d.key("view");
    d.begin_record("struct AllowanceView");
    json::describe_members<AllowanceView>(d, s.view, allowance_view_fields);
    d.end_record();
    d.end_record();
}

// Writes a key and its value but no braces, so the caller must already have an object open. The
// key is written even when there is no pomodoro; what stands for the missing value is left to
// `json::Opt`.
void compact_pomodoro_field(Writer& w, const std::optional<PomodoroStatus>& p) {
    w.key("pomodoro");
    json::Opt<json::RecordKind<pomodoro_status_record>>::write(w, p);
}

// Like the pomodoro field, this adds one member to an object that the caller opens and closes.
void compact_health_field(Writer& w, const Health& h) {
    w.key("health");
    health_record.write(w, h);
}

// ---- Readers ------------------------------------------------------------------------------

// The view's keys are looked at only once `block_id` and `policy` are known to be there. Only
// the object form is read.
AllowanceStatus deserialize_allowance_status(const Value& v, const DecodeOptions& opt) {
    // The outer record's name is passed for the view's keys too, because the view has no object of
    // its own in the JSON that a message could point to.
    constexpr std::string_view record = "struct AllowanceStatus";
    AllowanceStatus s;
    json::require_fields<AllowanceStatus>(
        v, json::read_members<AllowanceStatus>(s, v, allowance_status_fields, record, opt),
        allowance_status_fields);
    json::require_fields<AllowanceView>(
        v, json::read_members<AllowanceView>(s.view, v, allowance_view_fields, record, opt),
        allowance_view_fields);
    return s;
}

// The same as the text goes: the object is walked twice, the second time for the view.
AllowanceStatus stream_allowance_status(json::Cursor& c, const DecodeOptions& opt) {
    constexpr std::string_view record = "struct AllowanceStatus";
    // Tested before the mark is taken, so that both walks below start at an opening brace.
    if (c.peek() != '{') json::invalid_type(c.hollow(), record, opt);
    const json::Cursor::Mark begin = c.mark();
    AllowanceStatus s;
    const uint64_t seen = json::stream_members<AllowanceStatus>(s, c, allowance_status_fields, opt);
    json::require_fields<AllowanceStatus>(c.ended(), seen, allowance_status_fields);
    // The first walk has left the cursor behind the object, so it must go back to the brace before
    // the view's keys can be collected. The second walk ends behind the object again, which is
    // where the caller carries on. Checking `seen` before the rewind keeps the order of complaints
    // the same as in `deserialize_allowance_status`.
    c.back_to(begin);
    const uint64_t view_seen =
        json::stream_members<AllowanceView>(s.view, c, allowance_view_fields, opt);
    json::require_fields<AllowanceView>(c.ended(), view_seen, allowance_view_fields);
    return s;
}

PomodoroStatus deserialize_pomodoro_status(const Value& v, const DecodeOptions& opt) {
    return pomodoro_status_record.read(v, opt);
}

InstallKind deserialize_install_kind(const Value& v, const DecodeOptions& opt) {
    return InstallKindKind::read(v, opt);
}

ProxyState deserialize_proxy_state(const Value& v, const DecodeOptions& opt) {
    return ProxyStateKind::read(v, opt);
}

PolicyFailKind deserialize_policy_fail_kind(const Value& v, const DecodeOptions& opt) {
    return PolicyFailKindKind::read(v, opt);
}

NftStatus deserialize_nft_status(const Value& v, const DecodeOptions& opt) {
    return nft_union.read(v, opt);
}

HostsLockStatus deserialize_hosts_lock_status(const Value& v, const DecodeOptions& opt) {
    return hosts_union.read(v, opt);
}

BrowserPolicyState deserialize_browser_policy_state(const Value& v, const DecodeOptions& opt) {
    return policy_state_union.read(v, opt);
}

BrowserPolicyStatus deserialize_browser_policy_status(const Value& v, const DecodeOptions& opt) {
    return browser_policy_status_record.read(v, opt);
}

// The nested statuses, lists and enums are all read through the rows of `health_fields`, so a new
// part of the report needs a row there and no change here.
Health deserialize_health(const Value& v, const DecodeOptions& opt) {
    return health_record.read(v, opt);
}

}  // namespace wm
