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
using json::Via;
using ActiveBlock = Via<deserialize_active_block, write_active_block, stream_active_block>;
using AllowanceLedger =
    Via<deserialize_allowance_ledger, write_allowance_ledger, stream_allowance_ledger>;
using AllowanceStatus =
    Via<deserialize_allowance_status, write_allowance_status, stream_allowance_status>;
using PomodoroStatus =
    Via<deserialize_pomodoro_status, write_pomodoro_status, stream_pomodoro_status>;
using Settings = Via<deserialize_settings, write_settings, stream_settings>;
using Health = Via<deserialize_health, write_health, stream_health>;
using Block = Via<deserialize_block, write_block, stream_block>;
using Schedule = Via<deserialize_schedule, write_schedule, stream_schedule>;
using LifetimeTotals =
    Via<deserialize_lifetime_totals, write_lifetime_totals, stream_lifetime_totals>;
using FocusSession = Via<deserialize_focus_session, write_focus_session, stream_focus_session>;
using DayStat = Via<deserialize_day_stat, write_day_stat, stream_day_stat>;
}  // namespace kinds

using json::field;
using json::kOptional;

// The fields of the variant V (none for `Ok`).
template <class V>
inline constexpr std::array<json::Field<V>, 0> fields_of{};

template <>
inline constexpr std::array fields_of<Blocks> = {
    field<kinds::List<kinds::Block>, &Blocks::blocks>("blocks")};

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

template <>
inline constexpr std::array fields_of<UsageStats> = {
    field<kinds::LifetimeTotals, &UsageStats::totals>("totals"),
    field<kinds::List<kinds::FocusSession>, &UsageStats::sessions>("sessions"),
    field<kinds::List<kinds::DayStat>, &UsageStats::days>("days"),
    field<json::U32, &UsageStats::current_streak>("current_streak"),
    field<json::U32, &UsageStats::longest_streak>("longest_streak"),
};

template <>
inline constexpr std::array fields_of<Error> = {field<json::String, &Error::message>("message")};

}  // namespace wm::response
