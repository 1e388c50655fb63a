#pragma once
// The socket messages: requests tagged by "method", responses tagged by "result". Variant order
// is declaration order; it is visible in the "one of" list of an unknown method.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model.hpp"

namespace wm {

// Each request names its "method" (`kMethod`), its variant in reading errors (`kVariant`), and
// whether its answer waits for an enforcement sync (`kWaitsForEnforcement`).
namespace request {
struct AddBlock {
    static constexpr std::string_view kMethod = "add_block";
    static constexpr std::string_view kVariant = "AddBlock";
    Block block;
};
struct UpdateBlock {
    static constexpr std::string_view kMethod = "update_block";
    static constexpr std::string_view kVariant = "UpdateBlock";
    Block block;
};
struct DeleteBlock {
    static constexpr std::string_view kMethod = "delete_block";
    static constexpr std::string_view kVariant = "DeleteBlock";
    uint64_t id = 0;
};
struct ListBlocks {
    static constexpr std::string_view kMethod = "list_blocks";
    static constexpr std::string_view kVariant = "ListBlocks";
};
struct GetStatus {
    static constexpr std::string_view kMethod = "get_status";
    static constexpr std::string_view kVariant = "GetStatus";
};
struct StartBlock {
    static constexpr std::string_view kMethod = "start_block";
    static constexpr std::string_view kVariant = "StartBlock";
    static constexpr bool kWaitsForEnforcement = true;
    uint64_t id = 0;
    uint64_t duration_secs = 0;
};
struct CancelBlock {
    static constexpr std::string_view kMethod = "cancel_block";
    static constexpr std::string_view kVariant = "CancelBlock";
};
struct TakeBreak {
    static constexpr std::string_view kMethod = "take_break";
    static constexpr std::string_view kVariant = "TakeBreak";
    static constexpr bool kWaitsForEnforcement = true;
    uint64_t block_id = 0;
    uint64_t secs = 0;
    std::optional<std::string> challenge;
};
struct GetBreakChallenge {
    static constexpr std::string_view kMethod = "get_break_challenge";
    static constexpr std::string_view kVariant = "GetBreakChallenge";
    uint64_t block_id = 0;
};
struct AddSchedule {
    static constexpr std::string_view kMethod = "add_schedule";
    static constexpr std::string_view kVariant = "AddSchedule";
    Schedule schedule;
};
struct UpdateSchedule {
    static constexpr std::string_view kMethod = "update_schedule";
    static constexpr std::string_view kVariant = "UpdateSchedule";
    Schedule schedule;
};
struct DeleteSchedule {
    static constexpr std::string_view kMethod = "delete_schedule";
    static constexpr std::string_view kVariant = "DeleteSchedule";
    uint64_t id = 0;
};
struct ListSchedules {
    static constexpr std::string_view kMethod = "list_schedules";
    static constexpr std::string_view kVariant = "ListSchedules";
};
// The JSON keys are "old" and "new".
struct SetPassword {
    static constexpr std::string_view kMethod = "set_password";
    static constexpr std::string_view kVariant = "SetPassword";
    std::optional<std::string> old_password;
    std::optional<std::string> new_password;
};
struct Unlock {
    static constexpr std::string_view kMethod = "unlock";
    static constexpr std::string_view kVariant = "Unlock";
    std::string password;
};
struct GetUsageStats {
    static constexpr std::string_view kMethod = "get_usage_stats";
    static constexpr std::string_view kVariant = "GetUsageStats";
};
struct StartPomodoro {
    static constexpr std::string_view kMethod = "start_pomodoro";
    static constexpr std::string_view kVariant = "StartPomodoro";
    static constexpr bool kWaitsForEnforcement = true;
    uint64_t block_id = 0;
    uint64_t focus_secs = 0;
    uint64_t break_secs = 0;
    uint32_t cycles = 0;
};
struct StopPomodoro {
    static constexpr std::string_view kMethod = "stop_pomodoro";
    static constexpr std::string_view kVariant = "StopPomodoro";
    static constexpr bool kWaitsForEnforcement = true;
};
struct SetSettings {
    static constexpr std::string_view kMethod = "set_settings";
    static constexpr std::string_view kVariant = "SetSettings";
    Settings settings;
};
}  // namespace request

using Request =
    std::variant<request::AddBlock, request::UpdateBlock, request::DeleteBlock, request::ListBlocks,
                 request::GetStatus, request::StartBlock, request::CancelBlock, request::TakeBreak,
                 request::GetBreakChallenge, request::AddSchedule, request::UpdateSchedule,
                 request::DeleteSchedule, request::ListSchedules, request::SetPassword,
                 request::Unlock, request::GetUsageStats, request::StartPomodoro,
                 request::StopPomodoro, request::SetSettings>;

namespace detail {
template <class V>
struct RequestMethods;
template <class... R>
struct RequestMethods<std::variant<R...>> {
    static constexpr std::array<std::string_view, sizeof...(R)> names{R::kMethod...};
};
}  // namespace detail

// Each request's "method", in variant order.
inline constexpr auto request_method_names = detail::RequestMethods<Request>::names;

inline std::string_view method_name(const Request& r) {
    return request_method_names[r.index()];
}

// Whether the daemon answers the request only after an enforcement sync: its handler runs the
// sync (through `sync_after` in the daemon), and the desktop application waits longer for it.
template <class R>
inline constexpr bool waits_for_enforcement = requires {
    requires R::kWaitsForEnforcement;
};

inline bool waits_for_enforcement_of(const Request& r) {
    return std::visit([]<class R>(const R&) { return waits_for_enforcement<R>; }, r);
}

namespace response {
struct Ok {};
struct Blocks {
    std::vector<Block> blocks;
};
// The payload of a status reply.
struct Status {
    std::vector<ActiveBlock> active;
    uint64_t now_unix = 0;
    bool password_set = false;
    bool unlocked = false;
    std::vector<AllowanceLedger> allowance_used;
    std::vector<AllowanceStatus> allowance;
    std::optional<PomodoroStatus> pomodoro;
    Settings settings;
    bool instant_breaks_degraded = false;
    Health health;
};
struct Added {
    uint64_t id = 0;
};
struct Schedules {
    std::vector<Schedule> schedules;
};
struct BreakChallenge {
    std::string text;
};
struct UsageStats {
    LifetimeTotals totals;
    std::vector<FocusSession> sessions;
    std::vector<DayStat> days;
    uint32_t current_streak = 0;
    uint32_t longest_streak = 0;
};
struct Error {
    std::string message;
};
}  // namespace response

using Response = std::variant<response::Ok, response::Blocks, response::Status, response::Added,
                              response::Schedules, response::BreakChallenge, response::UsageStats,
                              response::Error>;

inline constexpr std::array<std::string_view, 8> response_result_names{
    "ok", "blocks", "status", "added", "schedules", "break_challenge", "usage_stats", "error"};

inline Response error_response(std::string message) {
    return response::Error{std::move(message)};
}

// Reads one frame body as a request. Throws wm::Error carrying the reader's message and its
// position; the messages quote no token of the body (they reach the log, and an unlock carries a
// password).
Request deserialize_request(std::string_view body);

// The compact JSON of a request, as the desktop application's client sends it.
std::string serialize_request(const Request& request);

// The compact JSON body of a response.
std::string serialize_response(const Response& response);

namespace json {
class Writer;
}
// The members of a usage_stats reply, in order, into an object the caller has opened (the
// desktop application gives the page the same object without its "result").
void write_usage_stats_fields(json::Writer& w, const response::UsageStats& stats);

}  // namespace wm
