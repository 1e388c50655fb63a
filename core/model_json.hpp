#pragma once
// JSON of the shared records. Each record's fields stand once, in a table (core/json_fields.hpp)
// that drives both its writer, for both layouts (the Writer decides compact or indented), and
// its reader over the strict reader's tree.
//
// Readers throw json::DecodeError (positioned by json::decode_document); writers never fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decode.hpp"
#include "core/json_fields.hpp"
#include "core/json_writer.hpp"
#include "core/model.hpp"

namespace wm {

// ---- Writers ------------------------------------------------------------------------------

void write_allowance_status(json::Writer& w, const AllowanceStatus& s);

// The members of the status reply that have their own writers.
void compact_pomodoro_field(json::Writer& w, const std::optional<PomodoroStatus>& p);
void compact_health_field(json::Writer& w, const Health& h);

// The whole state file body: indented, no final line break.
std::string serialize_state_pretty(const State& s);

// ---- Readers ------------------------------------------------------------------------------

using json::DecodeOptions;
using json::Value;

AppMatcher deserialize_app_matcher(const Value& v, const DecodeOptions& opt = {});
// A block's whole `apps` list.
std::vector<AppMatcher> deserialize_app_matchers(const Value& v, const DecodeOptions& opt = {});
AllowancePolicy deserialize_allowance_policy(const Value& v, const DecodeOptions& opt = {});
// The tolerant reading of a block's `allowance`: absent, null and anything that is not a known
// policy all give no policy.
std::optional<AllowancePolicy> known_or_not_deserialize(const Value* v,
                                                        const DecodeOptions& opt = {});
LockMode deserialize_lock_mode(const Value& v, const DecodeOptions& opt = {});
Block deserialize_block(const Value& v, const DecodeOptions& opt = {});
Originator deserialize_originator(const Value& v, const DecodeOptions& opt = {});
ActiveBlock deserialize_active_block(const Value& v, const DecodeOptions& opt = {});
// The state's `active`: null, a list of active blocks, or one active block (older files).
std::vector<ActiveBlock> old_or_new_deserialize(const Value& v, const DecodeOptions& opt = {});
Schedule deserialize_schedule(const Value& v, const DecodeOptions& opt = {});
Settings deserialize_settings(const Value& v, const DecodeOptions& opt = {});
PomodoroPhase deserialize_pomodoro_phase(const Value& v, const DecodeOptions& opt = {});
std::optional<PomodoroSession> deserialize_pomodoro_session(const Value& v,
                                                            const DecodeOptions& opt = {});
AllowanceLedger deserialize_allowance_ledger(const Value& v, const DecodeOptions& opt = {});
SessionOrigin deserialize_session_origin(const Value& v, const DecodeOptions& opt = {});
FocusSession deserialize_focus_session(const Value& v, const DecodeOptions& opt = {});
DayStat deserialize_day_stat(const Value& v, const DecodeOptions& opt = {});
LifetimeTotals deserialize_lifetime_totals(const Value& v, const DecodeOptions& opt = {});

// The records only a status reply carries. The health report's tags and plain texts fall back to
// their `unknown` variant for a name this version does not know, and its records take a default
// for every absent key; the allowance status reads its view from the keys beside its own two.
AllowanceStatus deserialize_allowance_status(const Value& v, const DecodeOptions& opt = {});
PomodoroStatus deserialize_pomodoro_status(const Value& v, const DecodeOptions& opt = {});
InstallKind deserialize_install_kind(const Value& v, const DecodeOptions& opt = {});
NftStatus deserialize_nft_status(const Value& v, const DecodeOptions& opt = {});
HostsLockStatus deserialize_hosts_lock_status(const Value& v, const DecodeOptions& opt = {});
ProxyState deserialize_proxy_state(const Value& v, const DecodeOptions& opt = {});
PolicyFailKind deserialize_policy_fail_kind(const Value& v, const DecodeOptions& opt = {});
BrowserPolicyState deserialize_browser_policy_state(const Value& v, const DecodeOptions& opt = {});
BrowserPolicyStatus deserialize_browser_policy_status(const Value& v,
                                                      const DecodeOptions& opt = {});
Health deserialize_health(const Value& v, const DecodeOptions& opt = {});

// The records that other tables hold (json::RecordKind) and that readers and writers use
// directly: `block_record.read(v, opt)`, `schedule_record.write(w, s)`, and as the text goes
// (reply mode) `health_record.stream(c, opt)`.
extern const json::Tagged<AllowancePolicy, PolicyKind> allowance_policy_union;
extern const json::Record<Block> block_record;
extern const json::Record<ActiveBlock> active_block_record;
extern const json::Record<Schedule> schedule_record;
extern const json::Record<Settings> settings_record;
extern const json::Record<AllowanceLedger> allowance_ledger_record;
extern const json::Record<FocusSession> focus_session_record;
extern const json::Record<DayStat> day_stat_record;
extern const json::Record<LifetimeTotals> lifetime_totals_record;
extern const json::Record<PomodoroStatus> pomodoro_status_record;
extern const json::Record<Health> health_record;

// The allowance status, read as the text goes (reply mode): its view's keys stand beside its own.
AllowanceStatus stream_allowance_status(json::Cursor& c, const DecodeOptions& opt);
void describe_allowance_status(json::Describer& d, const AllowanceStatus& s);

// Reads a whole state file body. Throws wm::Error with the reader's message and its position.
State deserialize_state(std::string_view text);

}  // namespace wm
