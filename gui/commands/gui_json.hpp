#pragma once
// The JSON the command layer writes for the page: compact, keys in declaration order, every key
// present. The shared records (`Block`, `Schedule`, the "health", "pomodoro", "settings", "lock"
// and "allowance" entries) are written by the shared writers of core/model_json.hpp, so the page
// sees exactly what the daemon sends; this adds what only the desktop application writes.

#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "core/model.hpp"
#include "core/protocol.hpp"
#include "gui/commands/app_env.hpp"

namespace wm::gui {

// The entry "status" with the release-check status line.
void compact_status_field(json::Writer& w, std::string_view status);

// The results below are about as long as the replies they come from; `size_hint` (the reply's
// length, when known) lets the writer take its buffer at once.

// The `get_status` result: the reply's fields in the order the page reads them (`allowance`
// before `allowance_used`), then "update".
std::string gui_status_json(const response::Status& status, const UpdateVerdict& verdict,
                            size_t size_hint = 0);

// The `get_usage_stats` result: {totals, sessions, days, current_streak, longest_streak}.
std::string usage_stats_json(const response::UsageStats& stats, size_t size_hint = 0);

// {"appimage", "gui_version", "packaged_daemon", "local_daemon"}.
std::string app_env_json(const AppEnv& env);

// Arrays of blocks and schedules, in the order given.
std::string blocks_json(const std::vector<Block>& blocks, size_t size_hint = 0);
std::string schedules_json(const std::vector<Schedule>& schedules, size_t size_hint = 0);

// A JSON string literal.
std::string string_json(std::string_view text);

}  // namespace wm::gui
