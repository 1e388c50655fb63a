/*
 * Decides when the release feed may be asked, asks it, and records the answer in the shared store.
 * The user's command and the timed coroutines meet in perform_update_check, which tests its
 * conditions and claims the check under the store's lock, fetches with the lock released, then
 * locks again to write the result. The checking flag holds the claim in between, so a second
 * caller gets Busy. The timed paths run the blocking work on the thread pool and take their waits,
 * attempts and clock from a CheckSchedule.
 */
#include "gui/services/update_check.hpp"

#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "core/text.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/commands_runtime.hpp"
#include "gui/commands/update_info.hpp"

namespace wm::gui {

bool compare_versions(std::string_view a, std::string_view b) {
    return semver::is_newer(a, b);
}

std::string truncate_chars(std::string_view text) {
    return wm::truncate_chars(text, 300);
}

std::chrono::seconds loop_wait(uint32_t subsec_nanos, uint32_t pid) {
    // The result lies between 3600 and 3900 seconds: with nanos 1000 and pid 24 the xor is 1008,
    // modulo 301 that is 105, and the wait is 3705. The minimum matches the hour
    // perform_update_check demands between attempts.
    return std::chrono::seconds(3600 + (subsec_nanos ^ pid) % 301);
}

FetchResult fetch_with_builtin_roots(const std::string& url, const std::string& user_agent) {
    return fetch_release_feed({url, user_agent, builtin_root_certificates()});
}

CheckOutcome perform_update_check(Store& store, bool manual, const FeedFetcher& fetch, uint64_t now,
                                  std::chrono::steady_clock::time_point mono) {
    std::string url, agent;
    {
        auto s = store.lock();
        if (!s->prefs.enabled) return CheckOutcome::Disabled;
        if (s->checking) return CheckOutcome::Busy;
        // A manual check skips the disclosure and timing conditions but still yields to the two
        // above.
        if (!manual) {
            if (s->disclosed_at && mono - *s->disclosed_at < std::chrono::seconds(3))
                return CheckOutcome::NotDisclosed;
            if (!s->prefs.disclosed) return CheckOutcome::NotDisclosed;
            // A clock set back before the recorded second lets the check through.
            const auto& last = s->prefs.last_check_unix;
            // With a last check at 1000000, automatic ones are refused up to 1086399 and pass this
            // test from 1086400.
            if (last && now >= *last && now - *last < 86400) return CheckOutcome::TooSoon;
            const auto& attempt = s->last_attempt_unix;
            // Failed and manual attempts count here too.
            if (attempt && now >= *attempt && now - *attempt < 3600) return CheckOutcome::TooSoon;
        }
        s->checking = true;
        s->last_attempt_unix = now;
        url = s->feed_url;
        agent = s->user_agent;
    }

    std::optional<FetchResult> fetched;
    try {
        fetched = fetch(url, agent);
    } catch (...) {
        // Nothing to record, but the next attempt must not find the check still under way.
        store.lock()->checking = false;
        return CheckOutcome::Busy;
    }
    const FetchResult& result = *fetched;

    auto s = store.lock();
    s->checking = false;
    // A network failure leaves last_check_unix alone and is not saved, so the next automatic
    // attempt is not put off by a further day.
    if (auto* error = std::get_if<FetchError>(&result);
        error && error->kind == FetchError::Kind::Network) {
        s->retry_status = error->message();
        return CheckOutcome::Unreachable;
    }
    s->retry_status.reset();
    // An answer that could not be used still counts as a check and starts the day's wait; the
    // release found earlier stays in place.
    s->prefs.last_check_unix = now;
    if (auto* release = std::get_if<FeedRelease>(&result)) {
        s->prefs.latest = Release{release->version, release->published, release->notes_url};
        s->prefs.check_error.reset();
    } else {
        s->prefs.check_error = truncate_chars(std::get<FetchError>(result).message());
    }
    save_update_prefs(*s);
    return CheckOutcome::Completed;
}

CheckOutcome perform_update_check(Store& store, bool manual, const FeedFetcher& fetch) {
    return perform_update_check(store, manual, fetch, unix_now(), std::chrono::steady_clock::now());
}

asio::awaitable<CheckOutcome> run_update_check(asio::thread_pool& pool, Store& store, bool manual) {
    Store* s = &store;
    auto work = [s, manual] { return perform_update_check(*s, manual); };
    CheckOutcome outcome = CheckOutcome::Busy;
    try {
        outcome = co_await run_on_pool(pool, work);
    } catch (...) {
        // Turning an exception into Busy lets update_check_loop go on to its next wait.
        outcome = CheckOutcome::Busy;
    }
    co_return outcome;
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::seconds d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

uint32_t subsecond_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    return static_cast<uint32_t>(ns);
}

}  // namespace

CheckSchedule real_check_schedule(asio::thread_pool& pool, Store& store) {
    CheckSchedule schedule;
    schedule.wait = sleep_for;
    // The pool and the store are held by reference and must outlive any coroutine that runs this
    // schedule.
    schedule.attempt = [&pool, &store] { return run_update_check(pool, store, false); };
    schedule.subsec_nanos = subsecond_nanos;
    schedule.pid = static_cast<uint32_t>(::getpid());
    return schedule;
}

// The schedule is taken by value so that it lives in the coroutine's frame; the overload below
// passes a temporary that is gone before the first wait ends.
asio::awaitable<void> update_check_loop(CheckSchedule schedule) {
    const std::chrono::seconds first(3);
    co_await schedule.wait(first);
    for (;;) {
        co_await schedule.attempt();
        const std::chrono::seconds next = loop_wait(schedule.subsec_nanos(), schedule.pid);
        co_await schedule.wait(next);
    }
}

asio::awaitable<void> update_check_loop(asio::thread_pool& pool, Store& store) {
    return update_check_loop(real_check_schedule(pool, store));
}

asio::awaitable<void> update_check_once(CheckSchedule schedule) {
    const std::chrono::seconds first(3);
    co_await schedule.wait(first);
    co_await schedule.attempt();
}

asio::awaitable<void> update_check_once(asio::thread_pool& pool, Store& store) {
    return update_check_once(real_check_schedule(pool, store));
}

CommandReply check_for_update_blocking(Store& store, const FeedFetcher& fetch) {
    CheckOutcome outcome = CheckOutcome::Busy;
    try {
        outcome = perform_update_check(store, true, fetch);
    } catch (...) {
        outcome = CheckOutcome::Busy;
    }
    // Busy, unreachable and failed checks also reply with success, carrying what the store holds
    // at that moment.
    if (outcome == CheckOutcome::Disabled)
        return CommandReply::failure("Update checks are turned off.");
    return CommandReply::success(update_info_json(update_info_locked(store, unix_now())));
}

}  // namespace wm::gui
