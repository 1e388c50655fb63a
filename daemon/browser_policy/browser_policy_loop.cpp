// The 60-second loop around the pass and the bookkeeping of what each pass changed.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/base/async.hpp"
#include "daemon/base/log.hpp"
#include "daemon/browser_policy/browser_policy.hpp"

namespace wm {

namespace {

// The pointer refers into list and is valid only while list is unchanged; null means the browser
// has no entry there.
const BrowserPolicyStatus* find_browser(const std::vector<BrowserPolicyStatus>& list,
                                        std::string_view browser) {
    for (const auto& entry : list)
        if (entry.browser == browser) return &entry;
    return nullptr;
}

bool is_in_place(const BrowserPolicyState& state) {
    return state.kind == BrowserPolicyState::Kind::Written ||
           state.kind == BrowserPolicyState::Kind::Merged;
}

}  // namespace

void BrowserPolicyTracker::carry_over(const std::vector<BrowserPolicyStatus>& previous,
                                      std::vector<BrowserPolicyStatus>& next) {
    for (auto& entry : next) {
        // A policy in place dates from its file's modification time instead.
        if (is_in_place(entry.state)) continue;
        // Labels are compared, so a failed entry keeps its start time while its reason varies, but
        // a different fail kind starts anew. A browser absent from previous keeps the time of its
        // own pass.
        const BrowserPolicyStatus* before = find_browser(previous, entry.browser);
        if (before && policy_state_label(before->state) == policy_state_label(entry.state))
            entry.since_unix = before->since_unix;
    }
}

PassLogLines BrowserPolicyTracker::describe(const std::vector<BrowserPolicyStatus>& previous,
                                            const std::vector<BrowserPolicyStatus>& next) {
    PassLogLines lines;
    for (const auto& entry : next) {
        const std::string label = policy_state_label(entry.state);
        const BrowserPolicyStatus* before = find_browser(previous, entry.browser);
        const std::optional<std::string> from =
            before ? std::optional(policy_state_label(before->state)) : std::nullopt;
        // A repeated state is silent, so a lasting failure warns once and not on every pass.
        if (from && *from == label) continue;
        if (entry.state.kind == BrowserPolicyState::Kind::Failed) {
            lines.warn.push_back("browser DoH policy for " + entry.browser + " failed (" +
                                 std::string(to_string(entry.state.fail_kind)) +
                                 "): " + entry.state.reason +
                                 " — DoH may bypass blocks in that browser until this is fixed");
        } else {
            lines.info.push_back("browser DoH policy for " + entry.browser + ": " +
                                 from.value_or("none") + " -> " + label + " (" + entry.path + ")");
        }
    }
    // With no earlier list every entry counts as a change, so one summary replaces the change
    // lines, with parts such as "chrome=not_installed". Warnings are kept beside it.
    if (previous.empty()) {
        std::string summary = "browser DoH policies:";
        for (const auto& entry : next) {
            summary += ' ' + entry.browser + '=' + policy_state_label(entry.state);
            if (entry.state.kind != BrowserPolicyState::Kind::NotInstalled)
                summary += '(' + entry.path + ')';
        }
        lines.info.assign(1, std::move(summary));
    }
    return lines;
}

// Carry-over and wording both compare with the old list, so previous_ is replaced last. It stores
// the carried-over times, which lets a state keep its first time over many passes.
std::vector<BrowserPolicyStatus> BrowserPolicyTracker::complete(
    std::vector<BrowserPolicyStatus> next) {
    carry_over(previous_, next);
    const PassLogLines lines = describe(previous_, next);
    for (const auto& line : lines.info)
        WM_INFO(browser_policy_target, line);
    if (lines.info.empty() && lines.warn.empty())
        WM_DEBUG(browser_policy_target, "browser DoH policies unchanged");
    for (const auto& line : lines.warn)
        WM_WARN(browser_policy_target, line);
    previous_ = next;
    return next;
}

uint64_t wall_clock_unix() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge value.
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

asio::awaitable<void> run_browser_policy_loop(BrowserPolicyLoop loop) {
    using clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    BrowserPolicyTracker tracker;
    const auto period = loop.period;
    // The first deadline is the present moment, so the first wait ends at once.
    auto tick = clock::now();
    for (;;) {
        timer.expires_at(tick);
        co_await timer.async_wait(asio::use_awaitable);
        const uint64_t now = wall_clock_unix();

        std::optional<std::vector<BrowserPolicyStatus>> result;
        try {
            // The coroutine is suspended while the pass runs, so the file work does not hold up
            // its executor. loop lives in the coroutine frame, which keeps the lambda's reference
            // valid.
            result = co_await run_blocking(*loop.blocking,
                                           [&loop, now] { return loop.pass(*loop.table, now); });
        } catch (const std::exception& e) {
            WM_WARN(browser_policy_target, "browser policy pass panicked",
                    log::field("e", e.what()));
        } catch (...) {
            WM_WARN(browser_policy_target, "browser policy pass panicked",
                    log::field("e", "unknown exception"));
        }
        // After a throwing pass result is empty: nothing is published and the tracker keeps its
        // list, so the next good pass is compared with the last completed one.
        if (result) loop.publish(tracker.complete(std::move(*result)));

        // Missed ticks are skipped: the next pass keeps to the same schedule.
        tick += period;
        const auto after = clock::now();
        // In seconds, with a period of 60, tick at 60 and after at 200: (200 - 60) / 60 + 1 is 3,
        // so tick becomes 240, the first slot after the pass ended. The division needs a nonzero
        // period.
        if (tick <= after) tick += ((after - tick) / period + 1) * period;
    }
}

}  // namespace wm
