// The release check's gate, its recording of outcomes in the Store and the preference file, the
// "Check now" command, and the shell's small tray decisions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/shell/shell.hpp"
#include "gui/shell/update_check.hpp"
#include "gui/commands/update_info.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class CheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("wm-check-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        StoreFields f;
        f.path = (dir_ / "wrenmoore" / "update-check.json").string();
        f.feed_url = "https://feed.test/latest.json";
        f.user_agent = "Wrenmoore/0.6.1 (linux)";
        f.current = "0.6.1";
        f.prefs.disclosed = true;
        store_ = std::make_unique<Store>(std::move(f));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A fetch that records its calls and answers `answer`.
    FeedFetcher fetcher(FetchResult answer) {
        return [this, answer](const std::string& url, const std::string& agent) {
            ++fetches_;
            seen_url_ = url;
            seen_agent_ = agent;
            {
                auto s = store_->lock();  // the lock is free during the fetch
                checking_during_fetch_ = s->checking;
            }
            return answer;
        };
    }
    CheckOutcome check(bool manual, const FetchResult& answer, uint64_t now,
                       Clock::time_point mono = Clock::now()) {
        return perform_update_check(*store_, manual, fetcher(answer), now, mono);
    }
    std::string file() {
        std::ifstream in(dir_ / "wrenmoore" / "update-check.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
    std::unique_ptr<Store> store_;
    int fetches_ = 0;
    bool checking_during_fetch_ = false;
    std::string seen_url_, seen_agent_;
};

const FetchResult kRelease = FeedRelease{"0.7.0", "2025-06-01", std::nullopt};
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
    EXPECT_EQ(check(false, kRelease, 5000000, told + std::chrono::milliseconds(2900)),
              CheckOutcome::NotDisclosed);
    EXPECT_EQ(fetches_, 0);

    // The last completed check 23 hours ago stops it; 25 hours ago lets it through.
    store_->lock()->prefs.last_check_unix = 5000000 - 23 * 3600;
    EXPECT_EQ(check(false, kRelease, 5000000, told + std::chrono::seconds(3)),
              CheckOutcome::TooSoon);
    store_->lock()->prefs.last_check_unix = 5000000 - 25 * 3600;
    EXPECT_EQ(check(false, kRelease, 5000000, told + std::chrono::seconds(3)),
              CheckOutcome::Completed);

    // An attempt less than an hour ago stops the next automatic one, not a manual one.
    {
        auto s = store_->lock();
        s->prefs.last_check_unix.reset();
        s->disclosed_at.reset();
    }
    EXPECT_EQ(check(false, kRelease, 5000000 + 3599), CheckOutcome::TooSoon);
    EXPECT_EQ(check(true, kRelease, 5000000 + 10), CheckOutcome::Completed);
    // A clock set back before the recorded seconds lets the check through.
    EXPECT_EQ(check(false, kRelease, 5000000 - 2 * 86400), CheckOutcome::Completed);

    store_->lock()->checking = true;
    EXPECT_EQ(check(true, kRelease, 9000000), CheckOutcome::Busy);
}

TEST_F(CheckTest, AnUnreachableSiteSavesNothing) {
    store_->lock()->prefs.check_error = "old";
    EXPECT_EQ(check(false, kUnreachable, 2000000), CheckOutcome::Unreachable);
    auto s = store_->lock();
    EXPECT_EQ(s->retry_status,
              "Could not reach " + std::string(kSiteHost) + " (host not found). Will retry.");
    EXPECT_EQ(s->prefs.check_error, "old");
    EXPECT_EQ(s->prefs.last_check_unix, std::nullopt);
    EXPECT_EQ(s->last_attempt_unix, 2000000u);
    EXPECT_FALSE(fs::exists(dir_ / "wrenmoore" / "update-check.json"));
}

TEST_F(CheckTest, FailuresOfTheReplyAreCompletedChecks) {
    check(false, kRelease, 1000000);
    store_->lock()->retry_status = "Could not reach it";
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
    const std::string error = *store_->lock()->prefs.check_error;
    EXPECT_EQ(error.size(), 300 + std::string("\u2026").size());
    EXPECT_TRUE(error.starts_with("unexpected reply from "));
    check(true, kRelease, 1000300);
    EXPECT_EQ(store_->lock()->prefs.check_error, std::nullopt);
}

TEST_F(CheckTest, CheckNowCommand) {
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

TEST(CheckSchedule, LoopWaitsAnHourPlusJitter) {
    EXPECT_EQ(loop_wait(0, 0), std::chrono::seconds(3600));
    EXPECT_EQ(loop_wait(300, 0), std::chrono::seconds(3900));
    EXPECT_EQ(loop_wait(301, 0), std::chrono::seconds(3600));
    EXPECT_EQ(loop_wait(0xffffffffu, 0), std::chrono::seconds(3600 + 0xffffffffu % 301));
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
    const E left_up{E::Kind::Click, E::Button::Left, true};
    EXPECT_EQ(tray_click_action(left_up, true), TrayClickAction::Hide);
    EXPECT_EQ(tray_click_action(left_up, false), TrayClickAction::Show);
    EXPECT_EQ(tray_click_action(left_up, std::nullopt), TrayClickAction::Show);
    for (const E& other :
         {E{E::Kind::Click, E::Button::Left, false}, E{E::Kind::Click, E::Button::Right, true},
          E{E::Kind::Click, E::Button::Middle, true},
          E{E::Kind::DoubleClick, E::Button::Left, true}, E{E::Kind::Enter}, E{E::Kind::Move},
          E{E::Kind::Leave}})
        EXPECT_EQ(tray_click_action(other, true), TrayClickAction::None);
}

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

}  // namespace
}  // namespace wm::gui
