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

namespace request {
struct AddBlock {
    Block block;
};
struct UpdateBlock {
    Block block;
};
struct DeleteBlock {
    uint64_t id = 0;
};
struct ListBlocks {};
struct GetStatus {};
struct StartBlock {
    uint64_t id = 0;
    uint64_t duration_secs = 0;
};
struct CancelBlock {};
struct TakeBreak {
    uint64_t block_id = 0;
    uint64_t secs = 0;
    std::optional<std::string> challenge;
};
struct GetBreakChallenge {
    uint64_t block_id = 0;
};
struct AddSchedule {
    Schedule schedule;
};
struct UpdateSchedule {
    Schedule schedule;
};
struct DeleteSchedule {
    uint64_t id = 0;
};
struct ListSchedules {};
// The JSON keys are "old" and "new".
struct SetPassword {
    std::optional<std::string> old_password;
    std::optional<std::string> new_password;
};
struct Unlock {
    std::string password;
};
struct GetUsageStats {};
struct StartPomodoro {
    uint64_t block_id = 0;
    uint64_t focus_secs = 0;
    uint64_t break_secs = 0;
    uint32_t cycles = 0;
};
struct StopPomodoro {};
struct SetSettings {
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

inline constexpr std::array<std::string_view, 19> request_method_names{
    "add_block",       "update_block",    "delete_block",   "list_blocks",         "get_status",
    "start_block",     "cancel_block",    "take_break",     "get_break_challenge", "add_schedule",
    "update_schedule", "delete_schedule", "list_schedules", "set_password",        "unlock",
    "get_usage_stats", "start_pomodoro",  "stop_pomodoro",  "set_settings"};

inline std::string_view method_name(const Request& r) {
    return request_method_names[r.index()];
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

// Appends the compact JSON body of a response.
void serialize_response(const Response& response, std::string& out);

namespace json {
class Writer;
}
// The members of a usage_stats reply, in order, into an object the caller has opened (the
// desktop application gives the page the same object without its "result").
void write_usage_stats_fields(json::Writer& w, const response::UsageStats& stats);

}  // namespace wm
