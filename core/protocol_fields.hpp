/*
 * Binds each JSON key to a member pointer and to a kind that converts the value, all at compile
 * time. The kinds reuse the record descriptions of the model, so a block looks the same in a reply
 * as in a request. Generic code picks a table by the variant's type alone, through `fields_of<V>`,
 * and needs no switch. A specialization must therefore be declared before the first use of
 * `fields_of` for its type.
 */
#pragma once
// The fields of each response variant, in declaration order: the daemon writes replies by them
// and the desktop application reads replies by them. Every field is required except those of the
// status payload beyond `active` and `now_unix`, which take their defaults when absent.

#include <array>

#include "core/json_fields.hpp"
#include "core/model_json.hpp"
#include "core/protocol.hpp"

namespace wm::response {

namespace kinds {
using json::List;
using json::RecordKind;
using ActiveBlock = RecordKind<active_block_record>;
using AllowanceLedger = RecordKind<allowance_ledger_record>;
using AllowanceStatus = json::Via<deserialize_allowance_status, write_allowance_status,
                                  stream_allowance_status, describe_allowance_status>;
using PomodoroStatus = RecordKind<pomodoro_status_record>;
using Settings = RecordKind<settings_record>;
using Health = RecordKind<health_record>;
using Block = RecordKind<block_record>;
using Schedule = RecordKind<schedule_record>;
using LifetimeTotals = RecordKind<lifetime_totals_record>;
using FocusSession = RecordKind<focus_session_record>;
using DayStat = RecordKind<day_stat_record>;
}  // namespace kinds

using json::field;
using json::kOptional;

// The fields of the variant V (none for `Ok`).
template <class V>
inline constexpr std::array<json::Field<V>, 0> fields_of{};

// `List` applies the block kind to each element of the vector.
template <>
inline constexpr std::array fields_of<Blocks> = {
    field<kinds::List<kinds::Block>, &Blocks::blocks>("blocks")};

// `kOptional` concerns an absent key, while `Opt` goes with a `std::optional` member. `pomodoro`
// has both; `settings` and `health` are plain structs and have only `kOptional`. A reply holding
// just "active" and "now_unix" thus still reads, with `password_set` false.
template <>
inline constexpr std::array fields_of<Status> = {
    field<kinds::List<kinds::ActiveBlock>, &Status::active>("active"),
    field<json::U64, &Status::now_unix>("now_unix"),
    field<json::Bool, &Status::password_set>("password_set", kOptional),
    field<json::Bool, &Status::unlocked>("unlocked", kOptional),
    field<kinds::List<kinds::AllowanceLedger>, &Status::allowance_used>("allowance_used",
                                                                        kOptional),
    field<kinds::List<kinds::AllowanceStatus>, &Status::allowance>("allowance", kOptional),
    field<json::Opt<kinds::PomodoroStatus>, &Status::pomodoro>("pomodoro", kOptional),
    field<kinds::Settings, &Status::settings>("settings", kOptional),
    field<json::Bool, &Status::instant_breaks_degraded>("instant_breaks_degraded", kOptional),
    field<kinds::Health, &Status::health>("health", kOptional),
};

template <>
inline constexpr std::array fields_of<Added> = {field<json::U64, &Added::id>("id")};

template <>
inline constexpr std::array fields_of<Schedules> = {
    field<kinds::List<kinds::Schedule>, &Schedules::schedules>("schedules")};

template <>
inline constexpr std::array fields_of<BreakChallenge> = {
    field<json::String, &BreakChallenge::text>("text")};

// `serialize_response` and `write_usage_stats_fields` both write by this table, so a change here
// alters both outputs. The streaks are `U32` to match their 32-bit members.
template <>
inline constexpr std::array fields_of<UsageStats> = {
    field<kinds::LifetimeTotals, &UsageStats::totals>("totals"),
    field<kinds::List<kinds::FocusSession>, &UsageStats::sessions>("sessions"),
    field<kinds::List<kinds::DayStat>, &UsageStats::days>("days"),
    field<json::U32, &UsageStats::current_streak>("current_streak"),
    field<json::U32, &UsageStats::longest_streak>("longest_streak"),
};

// A failure travels as an ordinary reply: the tag "error" and this one text, as built by
// `error_response`.
template <>
inline constexpr std::array fields_of<Error> = {field<json::String, &Error::message>("message")};

}  // namespace wm::response
