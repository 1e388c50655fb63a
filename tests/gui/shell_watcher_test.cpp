// The status watcher's decisions over sequences of passes.
#include <gtest/gtest.h>

#include "gui/shell/watcher.hpp"

namespace wm::gui {
namespace {

constexpr StatusNotifierProbe kNoHost{false, std::nullopt};
constexpr StatusNotifierProbe kHostItemMissing{true, false};
constexpr StatusNotifierProbe kHostItemThere{true, true};

TEST(WatcherTray, HiddenWindowIsRescuedOnTheSecondPassOrTheThirdWhenLockIsUnknown) {
    for (auto [lock, pass] :
         {std::pair{std::optional<bool>(false), 2}, std::pair{std::optional<bool>(), 3}}) {
        WatcherState s;
        for (int i = 1; i <= 4; ++i) {
            TrayActions a = tray_pass(s, kNoHost, true, lock, false);
            EXPECT_EQ(a.rescue_window, i >= pass) << "pass " << i;
        }
    }
}

TEST(WatcherTray, LockedSessionOrVisibleWindowResetsTheCount) {
    WatcherState s;
    EXPECT_FALSE(tray_pass(s, kNoHost, true, false, false).rescue_window);
    EXPECT_FALSE(tray_pass(s, kNoHost, true, true, false).rescue_window);  // locked
    EXPECT_EQ(s.host_gone_ticks, 0);
    EXPECT_FALSE(tray_pass(s, kNoHost, true, false, false).rescue_window);
    EXPECT_FALSE(tray_pass(s, kNoHost, false, std::nullopt, false).rescue_window);  // visible
    EXPECT_FALSE(tray_pass(s, kNoHost, true, false, false).rescue_window);
    for (int i = 0; i < 300; ++i)
        tray_pass(s, kNoHost, true, false, false);
    EXPECT_EQ(s.host_gone_ticks, 255);
    EXPECT_TRUE(needs_lock_probe(false, true));
    EXPECT_FALSE(needs_lock_probe(true, true));
    EXPECT_FALSE(needs_lock_probe(false, false));
}

TEST(WatcherTray, ThreeRegistrationsThenGivesUpUntilTheHostReturns) {
    WatcherState s;
    // First pass with a host: nothing.
    EXPECT_EQ(tray_pass(s, kHostItemMissing, false, std::nullopt, false), TrayActions{});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(tray_pass(s, kHostItemMissing, false, std::nullopt, false).start_reset) << i;
    TrayActions give_up = tray_pass(s, kHostItemMissing, false, std::nullopt, false);
    EXPECT_TRUE(give_up.gave_up);
    EXPECT_FALSE(give_up.start_reset);
    EXPECT_EQ(tray_pass(s, kHostItemMissing, false, std::nullopt, true), TrayActions{});

    // The host goes and comes back: one registration at once, counted as the first.
    EXPECT_EQ(tray_pass(s, kNoHost, false, std::nullopt, false), TrayActions{});
    EXPECT_TRUE(tray_pass(s, kHostItemMissing, false, std::nullopt, false).start_reset);
    EXPECT_EQ(s.registration_attempts, 1);
    EXPECT_TRUE(tray_pass(s, kHostItemMissing, false, std::nullopt, false).start_reset);
    EXPECT_TRUE(tray_pass(s, kHostItemMissing, false, std::nullopt, false).start_reset);
    EXPECT_TRUE(tray_pass(s, kHostItemMissing, false, std::nullopt, false).gave_up);
}

TEST(WatcherTray, ConfirmedItemOrUnknownItem) {
    WatcherState s;
    tray_pass(s, kHostItemThere, false, std::nullopt, false);
    EXPECT_TRUE(tray_pass(s, kHostItemMissing, false, std::nullopt, false).start_reset);
    EXPECT_EQ(tray_pass(s, kHostItemThere, false, std::nullopt, false), TrayActions{});
    EXPECT_EQ(s.registration_attempts, 0);
    // An unknown item waits; a failed reset run is retried.
    EXPECT_EQ(tray_pass(s, {true, std::nullopt}, false, std::nullopt, false), TrayActions{});
    EXPECT_TRUE(tray_pass(s, {true, std::nullopt}, false, std::nullopt, true).start_reset);
}

ActiveBlock active(uint64_t id, std::string name, std::vector<std::string> domains = {}) {
    ActiveBlock a;
    a.block.id = id;
    a.block.name = std::move(name);
    a.block.domains = std::move(domains);
    return a;
}

response::Status status_with(std::vector<ActiveBlock> blocks, bool notifications = true) {
    response::Status s;
    s.active = std::move(blocks);
    s.settings.notifications = notifications;
    s.health.daemon_version = "0.6.1";
    return s;
}

TEST(WatcherStatus, TooltipsAndBlockNotifications) {
    WatcherState s;
    response::Status first =
        status_with({active(1, "Work"), active(1, "Work again"), active(2, "Social")});
    StatusActions a = status_pass(s, &first);
    EXPECT_EQ(a.tooltip, "Wrenmoore \u2014 2 active");
    EXPECT_TRUE(a.notices.empty());  // nothing is replayed after a start

    EXPECT_EQ(status_pass(s, nullptr).tooltip, "Wrenmoore \u2014 daemon unreachable");

    response::Status second = status_with({active(2, "Social"), active(3, "News")});
    a = status_pass(s, &second);
    EXPECT_EQ(a.notices, (std::vector<DesktopNotice>{{"Block started", "News"},
                                                     {"Block ended", "Work again"}}));
    response::Status none = status_with({});
    EXPECT_EQ(status_pass(s, &none).tooltip, "Wrenmoore \u2014 no active blocks");
}

TEST(WatcherStatus, NotificationsOffStillMoveTheState) {
    WatcherState s;
    response::Status empty = status_with({}, false);
    status_pass(s, &empty);
    response::Status started = status_with({active(5, "Deep work")}, false);
    EXPECT_TRUE(status_pass(s, &started).notices.empty());
    response::Status on = status_with({active(5, "Deep work")}, true);
    EXPECT_TRUE(status_pass(s, &on).notices.empty());
}

TEST(WatcherStatus, ProblemNotificationOnTheChangeOnly) {
    WatcherState s;
    response::Status fine = status_with({});
    status_pass(s, &fine);

    response::Status hosts = status_with({});
    hosts.health.last_error = "boom";
    EXPECT_EQ(
        status_pass(s, &hosts).notices,
        (std::vector<DesktopNotice>{{"Wrenmoore: blocking problem", std::string(kHostsProblem)}}));
    // Lasting, or turning into the other kind of problem: no repeat.
    EXPECT_TRUE(status_pass(s, &hosts).notices.empty());
    response::Status doh = status_with({active(1, "Web", {"example.com"})});
    doh.health.nft.kind = NftStatus::Kind::Failed;
    EXPECT_EQ(blocking_problem(doh), kDohProblem);
    EXPECT_EQ(status_pass(s, &doh).notices.size(), 1u);  // the "Block started" only

    // An nft failure without a domain in force is no problem; an older daemon never has one.
    response::Status apps_only = status_with({active(1, "Web")});
    apps_only.health.nft.kind = NftStatus::Kind::Failed;
    EXPECT_EQ(blocking_problem(apps_only), std::nullopt);
    hosts.health.daemon_version.clear();
    EXPECT_EQ(blocking_problem(hosts), std::nullopt);
    status_pass(s, &apps_only);
    EXPECT_EQ(
        status_pass(s, &doh).notices,
        (std::vector<DesktopNotice>{{"Wrenmoore: blocking problem", std::string(kDohProblem)}}));
}

TEST(WatcherStatus, LostRepliesAreSkipped) {
    WatcherState s;
    response::Status one = status_with({active(1, "A")});
    status_pass(s, &one);
    status_pass(s, nullptr);
    response::Status none = status_with({});
    EXPECT_EQ(status_pass(s, &none).notices, (std::vector<DesktopNotice>{{"Block ended", "A"}}));
}

}  // namespace
}  // namespace wm::gui
