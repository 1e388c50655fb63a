#pragma once
// The desktop application's readers: the daemon's replies, the records and tagged values inside
// them, and the record arguments (`block`, `schedule`, `settings`) that the page passes.
//
// They differ from the daemon's readers of the same records: the health report's tags fall back
// to `unknown`, a reply's status takes defaults for every member but `active` and `now_unix`,
// and they read in the vocabulary's reply mode (the desktop application's forms of found values
// and of array-form lengths).
//
// Record and value readers throw json::DecodeError; its offset is never shown (these failures
// carry no position). decode_reply throws wm::Error with the finished message.

#include <optional>
#include <string_view>
#include <vector>

#include "core/json_decode.hpp"
#include "core/model.hpp"
#include "core/protocol.hpp"

namespace wm::gui {

using json::DecodeOptions;
using json::Value;

// Values of a parsed reply: a variant may be named by its position, a unit variant written as a
// one-key object may hold an empty object.
inline constexpr DecodeOptions reply_options{.reply_mode = true};
// Values straight from the page's argument object: tags must be names, units must hold null.
inline constexpr DecodeOptions page_argument_options{
    .numeric_tags = false, .empty_map_unit = false, .reply_mode = true};

// ---- Tagged and plain-text values ---------------------------------------------------------

AllowancePolicy deserialize_allowance_policy(const Value& v,
                                             const DecodeOptions& opt = reply_options);
// The whole `apps` list.
std::vector<AppMatcher> deserialize_app_matchers(const Value& v,
                                                 const DecodeOptions& opt = reply_options);
LockMode deserialize_lock_mode(const Value& v, const DecodeOptions& opt = reply_options);
Originator deserialize_originator(const Value& v, const DecodeOptions& opt = reply_options);
SessionOrigin deserialize_session_origin(const Value& v, const DecodeOptions& opt = reply_options);
PomodoroPhase deserialize_pomodoro_phase(const Value& v, const DecodeOptions& opt = reply_options);
InstallKind deserialize_install_kind(const Value& v, const DecodeOptions& opt = reply_options);
NftStatus deserialize_nft_status(const Value& v, const DecodeOptions& opt = reply_options);
HostsLockStatus deserialize_hosts_lock_status(const Value& v,
                                              const DecodeOptions& opt = reply_options);
ProxyState deserialize_proxy_state(const Value& v, const DecodeOptions& opt = reply_options);
BrowserPolicyState deserialize_browser_policy_state(const Value& v,
                                                    const DecodeOptions& opt = reply_options);
PolicyFailKind deserialize_policy_fail_kind(const Value& v,
                                            const DecodeOptions& opt = reply_options);

// A block's `allowance`: null, absent or anything that is not a policy gives none. The value is
// read as a reply value whatever it came from.
std::optional<AllowancePolicy> known_or_not_deserialize(const Value* v);

// ---- Records ------------------------------------------------------------------------------

Block deserialize_block(const Value& v, const DecodeOptions& opt = reply_options);
ActiveBlock deserialize_active_block(const Value& v, const DecodeOptions& opt = reply_options);
std::vector<ActiveBlock> deserialize_active_block_list(const Value& v,
                                                       const DecodeOptions& opt = reply_options);
AllowanceLedger deserialize_allowance_ledger(const Value& v,
                                             const DecodeOptions& opt = reply_options);
std::vector<AllowanceLedger> deserialize_allowance_ledger_list(
    const Value& v, const DecodeOptions& opt = reply_options);
AllowanceStatus deserialize_allowance_status(const Value& v,
                                             const DecodeOptions& opt = reply_options);
std::vector<AllowanceStatus> deserialize_allowance_status_list(
    const Value& v, const DecodeOptions& opt = reply_options);
PomodoroStatus deserialize_pomodoro_status(const Value& v,
                                           const DecodeOptions& opt = reply_options);
Settings deserialize_settings(const Value& v, const DecodeOptions& opt = reply_options);
Health deserialize_health(const Value& v, const DecodeOptions& opt = reply_options);
std::vector<BrowserPolicyStatus> deserialize_browser_policy_status_list(
    const Value& v, const DecodeOptions& opt = reply_options);
Schedule deserialize_schedule(const Value& v, const DecodeOptions& opt = reply_options);
std::vector<Schedule> deserialize_schedule_list(const Value& v,
                                                const DecodeOptions& opt = reply_options);
LifetimeTotals deserialize_lifetime_totals(const Value& v,
                                           const DecodeOptions& opt = reply_options);
FocusSession deserialize_focus_session(const Value& v, const DecodeOptions& opt = reply_options);
std::vector<FocusSession> deserialize_focus_session_list(const Value& v,
                                                         const DecodeOptions& opt = reply_options);
DayStat deserialize_day_stat(const Value& v, const DecodeOptions& opt = reply_options);
std::vector<DayStat> deserialize_day_stat_list(const Value& v,
                                               const DecodeOptions& opt = reply_options);

// ---- Replies ------------------------------------------------------------------------------

// One reply frame body: the `Response`, or wm::Error with the message the user sees (the reader's
// and the envelope's failures with " at line L column C", the fields' failures without, and
// "trailing characters" for anything but white space after a reply that decoded).
//
// The envelope is read member by member: the tag is looked up the moment it is read, and once it
// is known every later member is decoded as it arrives, a list element by element, so that a
// long reply is never held twice. What stands before the tag is kept until the tag comes.
Response decode_reply(std::string_view body);

}  // namespace wm::gui
