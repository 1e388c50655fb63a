// The release check's gate, its recording of outcomes in the Store and the preference file, the
// "Check now" command, the shell's small tray decisions, the release delay of a hidden page and the
// memory it returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "gui/commands/update_info.hpp"
#include "gui/services/update_check.hpp"
#include "gui/shell/idle_memory.hpp"
#include "gui/shell/page_release.hpp"
#include "gui/shell/shell.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds a Store whose preference file lies in a directory named after the process id and the
// running test, so tests do not meet in one file. The tests pass wall-clock seconds as arguments
// and answer fetches from lambdas, which lets them place a check at a chosen moment without
// waiting for it.
class CheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("wm-check-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // This removes what an earlier process with the same id may have left, which would upset
        // the tests that expect no file. The directory is not created again here, so saving the
        // preferences has to create the path itself.
        fs::remove_all(dir_);
        StoreFields f;
        f.path = (dir_ / "wrenmoore" / "update-check.json").string();
        f.feed_url = "https://feed.test/latest.json";
        f.user_agent = "Wrenmoore/0.6.1 (linux)";
        f.current = "0.6.1";
        // With the disclosure given and no disclosed_at time set, the three-second delay does not
        // apply and an automatic check passes at once. Tests of that delay set disclosed_at
        // themselves.
        f.prefs.disclosed = true;
        store_ = std::make_unique<Store>(std::move(f));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A fetch that records its calls and answers `answer`.
    FeedFetcher fetcher(FetchResult answer) {
        // `answer` is captured by value because the parameter is gone when the lambda runs. `this`
        // is captured as a pointer, so the fetcher must not outlive the fixture.
        return [this, answer](const std::string& url, const std::string& agent) {
            ++fetches_;
            seen_url_ = url;
            seen_agent_ = agent;
            {
                auto s = store_->lock();  // the lock is free during the fetch
                // The flag is set only while a check runs, so it has to be sampled from inside the
                // fetch. After perform_update_check returns it is cleared again.
                checking_during_fetch_ = s->checking;
            }
            return answer;
        };
    }
    // The two times serve different gates: `now`, in Unix seconds, is compared with the recorded
    // checks and attempts, and `mono` with the moment of the disclosure. The default for `mono` is
    // evaluated anew at each call.
    CheckOutcome check(bool manual, const FetchResult& answer, uint64_t now,
                       Clock::time_point mono = Clock::now()) {
        return perform_update_check(*store_, manual, fetcher(answer), now, mono);
    }
    // Gives an empty string when the file does not exist, since a stream that failed to open
    // yields no characters.
    std::string file() {
        std::ifstream in(dir_ / "wrenmoore" / "update-check.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
    std::unique_ptr<Store> store_;
    // A plain int without a lock, so fetches that count here must not run at the same time as a
    // read of it. OneCheckAtATime keeps to this by giving its second thread a fetcher that does
    // not touch the counter.
    int fetches_ = 0;
    bool checking_during_fetch_ = false;
    std::string seen_url_, seen_agent_;
};

const FetchResult kRelease = FeedRelease{"0.7.0", "2025-06-01", std::nullopt};
// Kind::Network is the failure that does not count as a completed check. The NoInfo, Other and Tls
// kinds used further down are recorded as completed ones.
const FetchResult kUnreachable = FetchError{FetchError::Kind::Network, 0, "host not found"};

TEST_F(CheckTest, ACompletedCheckIsRecordedAndSaved) {
    EXPECT_EQ(check(false, kRelease, 1000000), CheckOutcome::Completed);
    EXPECT_EQ(fetches_, 1);
    EXPECT_TRUE(checking_during_fetch_);
    EXPECT_EQ(seen_url_, "https://feed.test/latest.json");
    EXPECT_EQ(seen_agent_, "Wrenmoore/0.6.1 (linux)");
    {
        auto s = store_->lock();
        EXPECT_FALSE(s->checking);
        EXPECT_EQ(s->prefs.last_check_unix, 1000000u);
        // Two times are kept because they gate differently: last_check_unix moves with completed
        // checks and holds back automatic ones for a day, while last_attempt_unix also moves when
        // the site was unreachable and holds them back for an hour.
        EXPECT_EQ(s->last_attempt_unix, 1000000u);
        EXPECT_EQ(s->prefs.latest, (Release{"0.7.0", "2025-06-01", std::nullopt}));
        EXPECT_EQ(s->persist_error, std::nullopt);
    }
    EXPECT_NE(file().find("\"version\": \"0.7.0\""), std::string::npos) << file();
}

TEST_F(CheckTest, TheAutomaticGate) {
    // Switched off: nothing at all, manual or not.
    store_->lock()->prefs.enabled = false;
    EXPECT_EQ(check(true, kRelease, 5000000), CheckOutcome::Disabled);
    EXPECT_EQ(check(false, kRelease, 5000000), CheckOutcome::Disabled);
    // The guard that lock() returns is a temporary and ends with the statement, so the lock is
    // free again when the next check() needs it. A named guard kept in scope here would still hold
    // it.
    store_->lock()->prefs.enabled = true;

    // Not told yet, or told less than 3 seconds ago.
    store_->lock()->prefs.disclosed = false;
    EXPECT_EQ(check(false, kRelease, 5000000), CheckOutcome::NotDisclosed);
    const auto told = Clock::now();
    {
        auto s = store_->lock();
        s->prefs.disclosed = true;
        s->disclosed_at = told;
    }
    // 2900 ms is just short of the three seconds, so the answer is the same as before any
    // disclosure, and the fetch count below is still zero.
    EXPECT_EQ(check(false, kRelease, 5000000, told + std::chrono::milliseconds(2900)),
              CheckOutcome::NotDisclosed);
    EXPECT_EQ(fetches_, 0);

    // The last completed check 23 hours ago stops it; 25 hours ago lets it through.
    store_->lock()->prefs.last_check_unix = 5000000 - 23 * 3600;
    // Exactly three seconds after the disclosure is enough, so this call gets past that gate. It
    // is then stopped by the daily one, as 23 hours are 82800 of the 86400 seconds.
    EXPECT_EQ(check(false, kRelease, 5000000, told + std::chrono::seconds(3)),
              CheckOutcome::TooSoon);
    store_->lock()->prefs.last_check_unix = 5000000 - 25 * 3600;
    EXPECT_EQ(check(false, kRelease, 5000000, told + std::chrono::seconds(3)),
              CheckOutcome::Completed);

    // An attempt less than an hour ago stops the next automatic one, not a manual one.
    {
        auto s = store_->lock();
        // With the last completed check cleared, only the attempt recorded at 5000000 by the check
        // above remains. The TooSoon that follows can then come only from the hourly gate.
        s->prefs.last_check_unix.reset();
        // The calls below use the default `mono`, the real clock, which may be less than three
        // seconds past `told`. Leaving disclosed_at set could turn their outcome into
        // NotDisclosed.
        s->disclosed_at.reset();
    }
    EXPECT_EQ(check(false, kRelease, 5000000 + 3599), CheckOutcome::TooSoon);
    // This manual check moves both recorded times to 5000010. The next call passes 4827200, which
    // lies before them, so an elapsed time computed without care for unsigned wrap-around or for
    // negative values would give the wrong answer there.
    EXPECT_EQ(check(true, kRelease, 5000000 + 10), CheckOutcome::Completed);
    // A clock set back before the recorded seconds lets the check through.
    EXPECT_EQ(check(false, kRelease, 5000000 - 2 * 86400), CheckOutcome::Completed);

    // Set by hand to stand for a check under way. A manual request is refused as well, since the
    // flag guards against two fetches at once and not against frequent ones.
    store_->lock()->checking = true;
    EXPECT_EQ(check(true, kRelease, 9000000), CheckOutcome::Busy);
}

TEST_F(CheckTest, AnUnreachableSiteSavesNothing) {
    // An earlier error is planted so that the test can tell "left as it was" from "cleared": an
    // unreachable site must touch neither the saved error nor the time of the last completed
    // check.
    store_->lock()->prefs.check_error = "old";
    EXPECT_EQ(check(false, kUnreachable, 2000000), CheckOutcome::Unreachable);
    auto s = store_->lock();
    EXPECT_EQ(s->retry_status,
              "Could not reach " + std::string(kSiteHost) + " (host not found). Will retry.");
    EXPECT_EQ(s->prefs.check_error, "old");
    EXPECT_EQ(s->prefs.last_check_unix, std::nullopt);
    // The attempt is recorded although nothing was completed, which spaces automatic retries an
    // hour apart rather than a day.
    EXPECT_EQ(s->last_attempt_unix, 2000000u);
    EXPECT_FALSE(fs::exists(dir_ / "wrenmoore" / "update-check.json"));
}

TEST_F(CheckTest, FailuresOfTheReplyAreCompletedChecks) {
    check(false, kRelease, 1000000);
    // Planted as if an unreachable attempt had come before. A completed check, even one that ends
    // in an error, must clear it, or the view would go on promising a retry.
    store_->lock()->retry_status = "Could not reach it";
    // Manual, because an automatic check 100 seconds after the last one would be stopped as
    // TooSoon.
    EXPECT_EQ(check(true, FetchError{FetchError::Kind::NoInfo, 404, {}}, 1000100),
              CheckOutcome::Completed);
    {
        auto s = store_->lock();
        EXPECT_EQ(s->prefs.check_error,
                  std::string(kSiteHost) + " has no update information yet (HTTP 404)");
        EXPECT_EQ(s->prefs.latest->version, "0.7.0");  // kept
        EXPECT_EQ(s->prefs.last_check_unix, 1000100u);
        EXPECT_EQ(s->retry_status, std::nullopt);
    }
    check(true, FetchError{FetchError::Kind::Other, 0, std::string(500, 'z')}, 1000200);
    // The text is copied while the temporary guard lives. A reference would outlast the lock, and
    // the next check() clears the string it would refer to.
    const std::string error = *store_->lock()->prefs.check_error;
    // The 500 letters and the text before them exceed the limit, so the message is cut to 300
    // bytes and an ellipsis is added. In UTF-8 the ellipsis takes 3 bytes, which makes 303. The
    // cut falls at the end, so the opening words survive.
    EXPECT_EQ(error.size(), 300 + std::string("\u2026").size());
    EXPECT_TRUE(error.starts_with("unexpected reply from "));
    check(true, kRelease, 1000300);
    EXPECT_EQ(store_->lock()->prefs.check_error, std::nullopt);
}

TEST_F(CheckTest, CheckNowCommand) {
    // On success the reply's text is the JSON of the view, and on failure a plain message for the
    // user. "available" is true here because 0.7.0 is newer than the 0.6.1 set in SetUp.
    CommandReply reply = check_for_update_blocking(*store_, fetcher(kRelease));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_NE(reply.text.find("\"available\":true"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("\"checking\":false"), std::string::npos) << reply.text;

    store_->lock()->prefs.enabled = false;
    reply = check_for_update_blocking(*store_, fetcher(kRelease));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Update checks are turned off.");

    // A check already under way: the current view, not an error.
    {
        auto s = store_->lock();
        s->prefs.enabled = true;
        s->checking = true;
    }
    reply = check_for_update_blocking(*store_, fetcher(kRelease));
    ASSERT_TRUE(reply.ok);
    EXPECT_NE(reply.text.find("\"status\":\"Checking\u2026\""), std::string::npos) << reply.text;
}

TEST_F(CheckTest, AFetchThatFailsEndsAsBusyAndRecordsNothing) {
    // Throwing is different from returning a FetchError: there is no result to record.
    // perform_update_check has to catch it and still clear `checking`, otherwise each later check
    // would answer Busy.
    FeedFetcher throwing = [](const std::string&, const std::string&) -> FetchResult {
        throw std::runtime_error("worker died");
    };
    EXPECT_EQ(perform_update_check(*store_, true, throwing, 1000, Clock::now()),
              CheckOutcome::Busy);
    {
        auto s = store_->lock();
        EXPECT_FALSE(s->checking);
        EXPECT_EQ(s->prefs.last_check_unix, std::nullopt);
        EXPECT_EQ(s->prefs.check_error, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(dir_ / "wrenmoore" / "update-check.json"));
    // The next attempt is not kept out by a check that never ended.
    EXPECT_EQ(check(true, kRelease, 1001), CheckOutcome::Completed);
}

TEST_F(CheckTest, OneCheckAtATime) {
    // `entered` tells the test that the first check is inside its fetch, and `release` keeps it
    // there until the test has looked at the Store. Together they fix the order of the two threads
    // without sleeps.
    std::promise<void> entered, release;
    std::shared_future<void> go = release.get_future().share();
    FeedFetcher slow = [&](const std::string&, const std::string&) -> FetchResult {
        // A promise can be set only once, so `slow` must run a single time. A second call would
        // throw std::future_error.
        entered.set_value();
        go.wait();
        return kRelease;
    };
    std::thread first([&] { perform_update_check(*store_, true, slow, 1000, Clock::now()); });
    // Without this wait the checks below could start before the thread has set `checking`, and one
    // of them would then fetch instead of answering Busy.
    entered.get_future().wait();

    EXPECT_EQ(check(true, kRelease, 1001), CheckOutcome::Busy);
    EXPECT_EQ(check(false, kRelease, 1001), CheckOutcome::Busy);
    EXPECT_EQ(fetches_, 0);
    // "Check now" meeting the running check answers with the current view.
    CommandReply reply = check_for_update_blocking(*store_, fetcher(kRelease));
    ASSERT_TRUE(reply.ok);
    EXPECT_NE(reply.text.find("\"checking\":true"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("\"status\":\"Checking\u2026\""), std::string::npos) << reply.text;

    release.set_value();
    // The result is read only after the join, when the first check has stored its release and
    // cleared the flag. The view is then taken at 1030, 30 seconds after the recorded 1000, which
    // reads as "just now".
    first.join();
    EXPECT_FALSE(store_->lock()->checking);
    EXPECT_EQ(update_info_locked(*store_, 1030).status,
              "Checked just now: Wrenmoore 0.7.0 is available.");
}

TEST_F(CheckTest, WhatTheViewShowsAfterEachOutcome) {
    const std::string site(kSiteHost);
    EXPECT_EQ(update_info_locked(*store_, 1000).status, "Not checked yet.");
    check(true, FetchError{FetchError::Kind::Tls, 0, "certificate verify failed"}, 1000);
    // The age is computed from the time passed in: 3 * 86400 seconds after the check recorded at
    // 1000 gives "3 days ago", and further down 7200 seconds give "2 h ago".
    EXPECT_EQ(update_info_locked(*store_, 1000 + 3 * 86400).status,
              "Checked 3 days ago: secure connection to " + site +
                  " failed (certificate verify failed) \u2014 a TLS-intercepting proxy?");
    check(true, kRelease, 2000);
    UpdateInfo info = update_info_locked(*store_, 2000 + 7200);
    EXPECT_EQ(info.status, "Checked 2 h ago: Wrenmoore 0.7.0 is available.");
    EXPECT_EQ(info.notice,
              "Wrenmoore 0.7.0 is available (released 2025-06-01) \u2014 you have 0.6.1.");
    store_->lock()->appimage = true;
    EXPECT_EQ(update_info_locked(*store_, 2000).notice,
              "Wrenmoore 0.7.0 is available (released 2025-06-01) \u2014 you have 0.6.1. After "
              "replacing the AppImage, the Status tab will offer \"Update system service\".");
    // The status line now tells of the failed attempt, while the notice still comes from the
    // release stored at 2000, since an unreachable site does not overwrite it.
    check(true, kUnreachable, 3000);
    info = update_info_locked(*store_, 3000);
    EXPECT_EQ(info.status, "Could not reach " + site + " (host not found). Will retry.");
    EXPECT_TRUE(info.notice.has_value());  // the last good result stands
}

// A clock the schedule's waits move on, and the attempts that read it.
struct FakeClock {
    uint64_t unix_now = 5000000;
    Clock::time_point mono = Clock::time_point() + std::chrono::hours(1000);
    std::vector<std::chrono::seconds> waits;
    std::vector<CheckOutcome> outcomes;
    // Left at 0 the schedule is not stopped from outside, because the comparison happens after an
    // outcome was added and the size is then at least 1. That suits update_check_once, which ends
    // by itself.
    size_t stop_after = 0;  // attempts, then the schedule is stopped
};

// Thrown by fake_attempt to leave update_check_loop, which otherwise goes on without end.
struct StopSchedule {};

// Completes without suspending, so hours of schedule pass in no real time. Both clocks move by the
// same amount, which keeps the daily gate and the disclosure delay in step. As a free function its
// arguments are copied into the coroutine frame, so it does not depend on the lambda that called
// it.
asio::awaitable<void> fake_wait(FakeClock* clock, std::chrono::seconds d) {
    clock->waits.push_back(d);
    clock->unix_now += static_cast<uint64_t>(d.count());
    clock->mono += d;
    co_return;
}

asio::awaitable<CheckOutcome> fake_attempt(FakeClock* clock, Store* store,
                                           const FeedFetcher* fetch) {
    const CheckOutcome outcome =
        perform_update_check(*store, false, *fetch, clock->unix_now, clock->mono);
    // Recorded before the stop is tested, so the attempt that ends the schedule is among the
    // outcomes.
    clock->outcomes.push_back(outcome);
    if (clock->outcomes.size() == clock->stop_after) throw StopSchedule{};
    co_return outcome;
}

// The lambdas hold references to `clock`, `store` and `fetch`, which must live until the schedule
// has finished. `subsec` is copied into its lambda and may be a temporary.
CheckSchedule fake_schedule(FakeClock& clock, Store& store, const FeedFetcher& fetch,
                            std::vector<uint32_t> subsec, uint32_t pid) {
    CheckSchedule s;
    s.wait = [&clock](std::chrono::seconds d) { return fake_wait(&clock, d); };
    s.attempt = [&clock, &store, &fetch] { return fake_attempt(&clock, &store, &fetch); };
    // The position is shared through a pointer so that copies of the std::function go on from the
    // same place. It also lets the lambda, whose call operator is const, advance it.
    auto next = std::make_shared<size_t>(0);
    s.subsec_nanos = [subsec, next] { return subsec[(*next)++ % subsec.size()]; };
    s.pid = pid;
    return s;
}

void run_schedule(asio::awaitable<void> schedule) {
    asio::io_context io;
    // The completion handler drops the exception, so StopSchedule ends the coroutine without
    // coming out of io.run(). run() returns once the schedule is over, as the context has no other
    // work.
    asio::co_spawn(io, std::move(schedule), [](std::exception_ptr) {});
    io.run();
}

TEST_F(CheckTest, TheLoopWaitsThreeSecondsThenHourlyWithJitterAndFetchesDaily) {
    FakeClock clock;
    clock.stop_after = 30;
    const std::vector<uint32_t> subsec{0, 300, 301, 0xffffffffu, 123456789, 999999999};
    const uint32_t pid = 4242;
    const FeedFetcher fetch = fetcher(kRelease);
    run_schedule(update_check_loop(fake_schedule(clock, *store_, fetch, subsec, pid)));

    ASSERT_EQ(clock.outcomes.size(), 30u);
    // Each attempt follows one wait, and the last attempt throws before another wait begins, so
    // the two counts are equal.
    ASSERT_EQ(clock.waits.size(), 30u);
    EXPECT_EQ(clock.waits[0], std::chrono::seconds(3));
    // `t` rebuilds the time of each attempt from the recorded waits, starting at 5000003 after the
    // first three seconds. The expected outcomes are thus worked out apart from the Store's own
    // record.
    uint64_t t = 5000000 + 3, last_fetch = 0;
    int expected_fetches = 0;
    for (size_t i = 0; i < clock.outcomes.size(); ++i) {
        const bool due = expected_fetches == 0 || t - last_fetch >= 86400;
        EXPECT_EQ(clock.outcomes[i], due ? CheckOutcome::Completed : CheckOutcome::TooSoon) << i;
        if (due) {
            last_fetch = t;
            ++expected_fetches;
        }
        if (i + 1 < clock.waits.size()) {
            const auto wait = clock.waits[i + 1];
            // The value drawn after attempt i shapes wait i + 1. For the first one, 0 ^ 4242 is
            // 4242, and 4242 % 301 is 28, so the wait is 3628 seconds.
            EXPECT_EQ(wait.count(), 3600 + ((subsec[i % subsec.size()] ^ pid) % 301)) << i;
            EXPECT_GE(wait.count(), 3600);
            EXPECT_LE(wait.count(), 3900);
            t += static_cast<uint64_t>(wait.count());
        }
    }
    EXPECT_EQ(fetches_, expected_fetches);
    // The 29 waits after the first attempt add up to between 104400 and 113100 seconds, more than
    // one day and less than two. That leaves room for exactly one fetch after the first.
    EXPECT_EQ(fetches_, 2);
}

TEST_F(CheckTest, TheLoopContactsNothingBeforeTheDisclosureOrWhenOff) {
    store_->lock()->prefs.disclosed = false;
    FakeClock clock;
    clock.stop_after = 3;
    const FeedFetcher fetch = fetcher(kRelease);
    run_schedule(update_check_loop(fake_schedule(clock, *store_, fetch, {7}, 1)));
    EXPECT_EQ(clock.outcomes, std::vector<CheckOutcome>(3, CheckOutcome::NotDisclosed));

    // `disclosed` is still false here, so the Disabled outcomes also show that the switch is
    // tested before the disclosure.
    store_->lock()->prefs.enabled = false;
    // The stop compares the number of outcomes for equality with stop_after. With the three old
    // ones left in, the count would go on from 4 and the loop would not end.
    clock.outcomes.clear();
    run_schedule(update_check_loop(fake_schedule(clock, *store_, fetch, {7}, 1)));
    EXPECT_EQ(clock.outcomes, std::vector<CheckOutcome>(3, CheckOutcome::Disabled));
    EXPECT_EQ(fetches_, 0);
}

TEST_F(CheckTest, TheOneShotAfterTheDisclosureGoesAheadThreeSecondsLater) {
    FakeClock clock;
    {
        // As acknowledge_update_check records it.
        auto s = store_->lock();
        s->prefs.disclosed = true;
        // Taken from the fake clock, because the attempt passes clock.mono. A time from the real
        // clock would not be comparable with it.
        s->disclosed_at = clock.mono;
    }
    const FeedFetcher fetch = fetcher(kRelease);
    EXPECT_EQ(check(false, kRelease, clock.unix_now, clock.mono + std::chrono::milliseconds(2999)),
              CheckOutcome::NotDisclosed);
    // The single wait moves the clock to exactly three seconds after the disclosure, the first
    // moment at which the gate opens. One millisecond less was refused above.
    run_schedule(update_check_once(fake_schedule(clock, *store_, fetch, {0}, 0)));
    EXPECT_EQ(clock.waits, std::vector<std::chrono::seconds>{std::chrono::seconds(3)});
    EXPECT_EQ(clock.outcomes, std::vector<CheckOutcome>{CheckOutcome::Completed});
    EXPECT_EQ(fetches_, 1);
}

TEST_F(CheckTest, TheRealScheduleWaitsOnTheRuntimesTimers) {
    store_->lock()->prefs.enabled = false;  // the attempt then contacts nothing
    asio::thread_pool pool(1);
    const auto start = Clock::now();
    run_schedule(update_check_once(pool, *store_));
    // This overload runs on real timers, so the test takes at least three seconds. Only the lower
    // bound is checked, since a loaded machine may take longer.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
    pool.join();
}

TEST(CheckSchedule, LoopWaitsAnHourPlusJitter) {
    EXPECT_EQ(loop_wait(0, 0), std::chrono::seconds(3600));
    EXPECT_EQ(loop_wait(300, 0), std::chrono::seconds(3900));
    // The remainder by 301 wraps here, so the jitter runs from 0 to 300 seconds and the wait from
    // 3600 to 3900.
    EXPECT_EQ(loop_wait(301, 0), std::chrono::seconds(3600));
    EXPECT_EQ(loop_wait(0xffffffffu, 0), std::chrono::seconds(3600 + 0xffffffffu % 301));
    // The two arguments are combined by exclusive or, not by addition: 5 ^ 3 is 6, where a sum
    // would give 8.
    EXPECT_EQ(loop_wait(5, 3), std::chrono::seconds(3600 + 6));
}

TEST(ShellTray, MenuAndClicks) {
    Menu menu = build_tray_menu();
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].id, "show");
    EXPECT_EQ(menu[0].text, "Show Wrenmoore");
    EXPECT_EQ(menu[1].id, "quit");
    EXPECT_EQ(menu[1].text, "Quit");

    using E = TrayPointerEvent;
    // The last member is true for the button's release. The same click with false is among the
    // ignored events below, so a press and its release toggle the window once.
    const E left_up{E::Kind::Click, E::Button::Left, true};
    EXPECT_EQ(tray_click_action(left_up, true), TrayClickAction::Hide);
    EXPECT_EQ(tray_click_action(left_up, false), TrayClickAction::Show);
    // When it is not known whether the window is visible, the click shows it, so the window stays
    // reachable from the tray.
    EXPECT_EQ(tray_click_action(left_up, std::nullopt), TrayClickAction::Show);
    for (const E& other :
         {E{E::Kind::Click, E::Button::Left, false}, E{E::Kind::Click, E::Button::Right, true},
          E{E::Kind::Click, E::Button::Middle, true},
          E{E::Kind::DoubleClick, E::Button::Left, true}, E{E::Kind::Enter}, E{E::Kind::Move},
          E{E::Kind::Leave}})
        EXPECT_EQ(tray_click_action(other, true), TrayClickAction::None);
}

// The calls share process-wide flags, so their order matters. tray_reset_failed follows the latest
// result and is cleared by a success, while tray_reset_error_reported stays set, which is why
// "later" yields no message although a success came in between.
TEST(ShellTray, ResetFailuresAreReportedOncePerProcess) {
    EXPECT_EQ(record_tray_reset(std::nullopt), std::nullopt);
    EXPECT_FALSE(tray_reset_failed.load());
    EXPECT_EQ(record_tray_reset(std::string("no tray icon to re-set")),
              "wrenmoore-gui: could not re-set the tray menu: no tray icon to re-set");
    EXPECT_TRUE(tray_reset_failed.load());
    EXPECT_EQ(record_tray_reset(std::string("again")), std::nullopt);
    EXPECT_EQ(record_tray_reset(std::nullopt), std::nullopt);
    EXPECT_FALSE(tray_reset_failed.load());
    EXPECT_EQ(record_tray_reset(std::string("later")), std::nullopt);
    EXPECT_TRUE(tray_reset_error_reported.load());
}

// Only whole seconds in range shorten the delay; anything else leaves the default.
TEST(PageRelease, TheDelayVariable) {
    using std::chrono::seconds;
    // Both ends of the range, 1 and 86400, are accepted, and a null pointer stands for an unset
    // variable. The long row of nines does not fit in 64 bits and must be refused rather than
    // wrapped into range. Signs, spaces and suffixes are refused too, which a lenient parser such
    // as strtol would let through.
    const std::pair<const char*, std::optional<seconds>> cases[] = {
        {"1", seconds(1)},         {"8", seconds(8)},
        {"86400", seconds(86400)}, {nullptr, std::nullopt},
        {"", std::nullopt},        {"0", std::nullopt},
        {"86401", std::nullopt},   {"-5", std::nullopt},
        {"+5", std::nullopt},      {" 5", std::nullopt},
        {"5 ", std::nullopt},      {"5s", std::nullopt},
        {"0x10", std::nullopt},    {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, delay] : cases)
        EXPECT_EQ(parse_page_release_delay(text), delay) << (text ? text : "(unset)");
}

// Only mappings of files on disk that the process cannot write are handed back.
TEST(IdleMemory, TheRangesOfReadOnlyFiles) {
    // Lines in the layout of /proc/self/maps. Among those to be skipped are writable mappings,
    // deleted files, anonymous memory, bracketed names, a line that does not parse and a range
    // whose end lies before its start. A path with spaces must still be taken whole, and the last
    // line has no newline.
    const std::string maps =
        "7f0000001000-7f0000003000 r-xp 00001000 08:01 42    /usr/lib/libwebkit.so\n"
        "7f0000003000-7f0000004000 r--p 00003000 08:01 42    /usr/lib/libwebkit.so\n"
        "7f0000004000-7f0000005000 rw-p 00004000 08:01 42    /usr/lib/libwebkit.so\n"
        "7f0000005000-7f0000006000 r--s 00000000 08:01 43    /var/cache/fontconfig/x.cache\n"
        "7f0000006000-7f0000007000 rw-s 00000000 00:01 44    /SYSV00000000 (deleted)\n"
        "7f0000007000-7f0000008000 r--p 00000000 00:01 45    /memfd:wayland (deleted)\n"
        "7f0000008000-7f0000009000 r--p 00000000 08:01 46    /tmp/gone (deleted)\n"
        "7f0000009000-7f000000a000 r--p 00000000 00:00 0 \n"
        "7f000000a000-7f000000b000 rw-p 00000000 00:00 0     [heap]\n"
        "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0     [vdso]\n"
        "7f000000b000-7f000000c000 r--p 00000000 08:01 47    /usr/share/a file with spaces\n"
        "not a line\n"
        "7f000000e000-7f000000d000 r--p 00000000 08:01 48    /usr/lib/backwards.so";
    // Pairs of start and length, not start and end: 0x7f0000003000 - 0x7f0000001000 gives 0x2000.
    // The first two ranges touch and belong to one file, yet they stay separate.
    const std::vector<std::pair<size_t, size_t>> expected{
        {0x7f0000001000, 0x2000},
        {0x7f0000003000, 0x1000},
        {0x7f0000005000, 0x1000},
        {0x7f000000b000, 0x1000},
    };
    std::vector<std::pair<size_t, size_t>> got;
    for (const MemoryRange& r : file_backed_read_only_ranges(maps))
        got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, expected);
}

// A private mapping written to and then made read-only (as the loader does with relocated data)
// keeps what was written: the pages are reclaimed, never dropped.
TEST(IdleMemory, WrittenPagesOfAReadOnlyMappingSurvive) {
    const fs::path path = fs::temp_directory_path() / ("wm-idle-" + std::to_string(::getpid()));
    const long page = ::sysconf(_SC_PAGESIZE);
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(static_cast<size_t>(page), 'f');
    }
    // Read-only access is enough for a writable MAP_PRIVATE mapping, because writes go to a
    // private copy and not to the file. The mapping also stays valid after the descriptor is
    // closed.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<char*>(map);
    // The write gives the process its own copy of the page, while the file keeps its 'f'. From
    // here on the two differ, which makes a lost page visible.
    bytes[0] = 'w';
    // The mapping now looks like the read-only file mappings that file_backed_read_only_ranges
    // selects, although it holds data that exists nowhere on disk.
    ASSERT_EQ(::mprotect(map, page, PROT_READ), 0);

    return_idle_memory();

    // Had the page been discarded, as MADV_DONTNEED does, this read would load it from the file
    // again and give 'f'.
    EXPECT_EQ(bytes[0], 'w');
    EXPECT_EQ(bytes[1], 'f');
    ::munmap(map, page);
    fs::remove(path);
}

}  // namespace
}  // namespace wm::gui
