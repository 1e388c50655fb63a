#pragma once
// The release check: one attempt through the gate of the Store (switch, disclosure, daily and
// hourly limits, one check at a time), the fetch outside the lock, the result recorded and
// saved; and the schedules that run attempts (the hourly loop, the one-shot after the
// disclosure, the user's "Check now").

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gui/commands/shell_actions.hpp"
#include "gui/commands/update_store.hpp"
#include "gui/services/update_fetch.hpp"

namespace wm::gui {

enum class CheckOutcome { Disabled, NotDisclosed, TooSoon, Busy, Completed, Unreachable };

// Fetches the feed at `url` with `user_agent`.
using FeedFetcher =
    std::function<FetchResult(const std::string& url, const std::string& user_agent)>;

// The real fetch, trusting the built-in root authorities.
FetchResult fetch_with_builtin_roots(const std::string& url, const std::string& user_agent);

// One attempt at the given moments. Blocking (the fetch): runs on the pool for blocking work.
// A fetch that throws ends the attempt as Busy, with nothing recorded and `checking` cleared.
CheckOutcome perform_update_check(Store& store, bool manual, const FeedFetcher& fetch,
                                  uint64_t now_unix,
                                  std::chrono::steady_clock::time_point now_mono);
CheckOutcome perform_update_check(Store& store, bool manual,
                                  const FeedFetcher& fetch = fetch_with_builtin_roots);

// Hands the attempt to the pool and waits; a worker that fails gives Busy.
asio::awaitable<CheckOutcome> run_update_check(asio::thread_pool& pool, Store& store, bool manual);

// What the schedules run on: a wait on the runtime's timers, one automatic attempt, and the
// clock and process id behind the loop's jitter. Tests replace them.
struct CheckSchedule {
    std::function<asio::awaitable<void>(std::chrono::seconds)> wait;
    std::function<asio::awaitable<CheckOutcome>()> attempt;
    std::function<uint32_t()> subsec_nanos;  // of the wall clock; 0 before 1970
    uint32_t pid = 0;
};
CheckSchedule real_check_schedule(asio::thread_pool& pool, Store& store);

// 3 seconds, then an automatic attempt every 3600 to 3900 seconds; never ends.
asio::awaitable<void> update_check_loop(CheckSchedule schedule);
asio::awaitable<void> update_check_loop(asio::thread_pool& pool, Store& store);
// 3 seconds, then one automatic attempt.
asio::awaitable<void> update_check_once(CheckSchedule schedule);
asio::awaitable<void> update_check_once(asio::thread_pool& pool, Store& store);

// The body of the command "check_for_update", on a thread of the blocking pool.
CommandReply check_for_update_blocking(Store& store,
                                       const FeedFetcher& fetch = fetch_with_builtin_roots);

// True when `a` is a newer version than `b`.
bool compare_versions(std::string_view a, std::string_view b);

// At most 300 characters, then "…".
std::string truncate_chars(std::string_view text);

// The loop's wait after an attempt: 3600 + ((ns XOR pid) mod 301) seconds.
std::chrono::seconds loop_wait(uint32_t subsec_nanos, uint32_t pid);

}  // namespace wm::gui
