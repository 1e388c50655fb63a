#pragma once
// The desktop application's readers: the daemon's replies, the records and tagged values inside
// them, and the record arguments (`block`, `schedule`, `settings`) that the page passes.
//
// Records and tagged values are read by the shared readers, in the vocabulary's reply mode (the
// desktop application's forms of found values and of array-form lengths); a reply's status
// takes defaults for every member but `active` and `now_unix`.
//
// Record and value readers throw json::DecodeError; its offset is never shown (these failures
// carry no position). decode_reply throws wm::Error with the finished message.

#include <string_view>
#include <vector>

#include "core/json_decode.hpp"
#include "core/model.hpp"
#include "core/model_json.hpp"
#include "core/protocol.hpp"

namespace wm::gui {

using json::DecodeOptions;
using json::Value;

// Values of a parsed reply: a variant may be named by its position, a unit variant written as a
// one-key object may hold an empty object.
using json::reply_options;
// Values straight from the page's argument object: tags must be names, units must hold null.
inline constexpr DecodeOptions page_argument_options = json::argument_options;

// ---- Tagged values and records ------------------------------------------------------------

// The shared readers of core/model_json.hpp, reading replies unless told otherwise.
template <auto Read>
struct ReplyModeReader {
    auto operator()(const Value& v, const DecodeOptions& opt = reply_options) const {
        return Read(v, opt);
    }
};
// A list of them: each element in order, the first failure ending the whole list.
template <class T, auto Read>
struct ReplyModeList {
    std::vector<T> operator()(const Value& v, const DecodeOptions& opt = reply_options) const {
        return json::read_list<T>(v, opt, Read);
    }
};

inline constexpr ReplyModeReader<wm::deserialize_allowance_policy> deserialize_allowance_policy{};
inline constexpr ReplyModeReader<wm::deserialize_app_matchers> deserialize_app_matchers{};
inline constexpr ReplyModeReader<wm::deserialize_lock_mode> deserialize_lock_mode{};
inline constexpr ReplyModeReader<wm::deserialize_originator> deserialize_originator{};
inline constexpr ReplyModeReader<wm::deserialize_session_origin> deserialize_session_origin{};
inline constexpr ReplyModeReader<wm::deserialize_pomodoro_phase> deserialize_pomodoro_phase{};
inline constexpr ReplyModeReader<wm::deserialize_install_kind> deserialize_install_kind{};
inline constexpr ReplyModeReader<wm::deserialize_nft_status> deserialize_nft_status{};
inline constexpr ReplyModeReader<wm::deserialize_hosts_lock_status> deserialize_hosts_lock_status{};
inline constexpr ReplyModeReader<wm::deserialize_proxy_state> deserialize_proxy_state{};
inline constexpr ReplyModeReader<wm::deserialize_browser_policy_state>
    deserialize_browser_policy_state{};
inline constexpr ReplyModeReader<wm::deserialize_policy_fail_kind> deserialize_policy_fail_kind{};

inline constexpr ReplyModeReader<wm::deserialize_block> deserialize_block{};
inline constexpr ReplyModeReader<wm::deserialize_active_block> deserialize_active_block{};
inline constexpr ReplyModeReader<wm::deserialize_allowance_ledger> deserialize_allowance_ledger{};
inline constexpr ReplyModeReader<wm::deserialize_allowance_status> deserialize_allowance_status{};
inline constexpr ReplyModeReader<wm::deserialize_pomodoro_status> deserialize_pomodoro_status{};
inline constexpr ReplyModeReader<wm::deserialize_settings> deserialize_settings{};
inline constexpr ReplyModeReader<wm::deserialize_health> deserialize_health{};
inline constexpr ReplyModeReader<wm::deserialize_schedule> deserialize_schedule{};
inline constexpr ReplyModeReader<wm::deserialize_lifetime_totals> deserialize_lifetime_totals{};
inline constexpr ReplyModeReader<wm::deserialize_focus_session> deserialize_focus_session{};
inline constexpr ReplyModeReader<wm::deserialize_day_stat> deserialize_day_stat{};

inline constexpr ReplyModeList<ActiveBlock, wm::deserialize_active_block>
    deserialize_active_block_list{};
inline constexpr ReplyModeList<AllowanceLedger, wm::deserialize_allowance_ledger>
    deserialize_allowance_ledger_list{};
inline constexpr ReplyModeList<AllowanceStatus, wm::deserialize_allowance_status>
    deserialize_allowance_status_list{};
inline constexpr ReplyModeList<BrowserPolicyStatus, wm::deserialize_browser_policy_status>
    deserialize_browser_policy_status_list{};
inline constexpr ReplyModeList<Schedule, wm::deserialize_schedule> deserialize_schedule_list{};
inline constexpr ReplyModeList<FocusSession, wm::deserialize_focus_session>
    deserialize_focus_session_list{};
inline constexpr ReplyModeList<DayStat, wm::deserialize_day_stat> deserialize_day_stat_list{};

// ---- Replies ------------------------------------------------------------------------------

// One reply frame body: the `Response`, or wm::Error with the message the user sees (the reader's
// and the envelope's failures with " at line L column C", the fields' failures without, and
// "trailing characters" for anything but white space after a reply that decoded).
//
// The body is read twice, keeping nothing of it: once to check it and find the variant, then to
// decode the variant's fields as they arrive, a list element by element, whatever the order of
// the members or the form. A reply holds about what it decodes to, and never a tree of itself.
Response decode_reply(std::string_view body);

}  // namespace wm::gui
