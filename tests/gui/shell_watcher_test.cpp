// The status watcher's pass over sequences of inputs: the effects it asks for, in order.
#include <gtest/gtest.h>

#include "gui/shell/shell.hpp"
#include "gui/shell/watcher.hpp"

namespace wm::gui {

void PrintTo(const Effect& e, std::ostream* os) {
    std::visit(
        [os](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, WriteLine>) *os << "WriteLine(" << x.text << ")";
            if constexpr (std::is_same_v<T, ShowWindow>) *os << "ShowWindow";
            if constexpr (std::is_same_v<T, ShowWindowIfHidden>) *os << "ShowWindowIfHidden";
            if constexpr (std::is_same_v<T, StartTrayReset>) *os << "StartTrayReset";
            if constexpr (std::is_same_v<T, SetTooltip>) *os << "SetTooltip(" << x.text << ")";
            if constexpr (std::is_same_v<T, Notify>)
                *os << "Notify(" << x.title << ", " << x.body << ")";
        },
        e);
}

namespace {

constexpr StatusNotifierProbe kNoHost{false, std::nullopt};
constexpr StatusNotifierProbe kItemMissing{true, false};
constexpr StatusNotifierProbe kItemThere{true, true};
constexpr StatusNotifierProbe kItemUnknown{true, std::nullopt};

const Effects kNothing{};
const Effects kReset{StartTrayReset{}};
const Effects kRescue{WriteLine{std::string(kRescueLine)}, ShowWindow{}};
const Effects kGiveUp{WriteLine{std::string(kGiveUpLine)}, ShowWindowIfHidden{}};

TrayInputs hidden_without_host(std::optional<bool> locked) {
    return {kNoHost, true, locked, false};
}

TEST(WatcherTray, AHiddenWindowComesBackOnTheSecondPassOrOnTheThirdWhenTheLockIsUnknown) {
    for (auto [locked, rescue_pass] :
         {std::pair{std::optional<bool>(false), 2}, std::pair{std::optional<bool>(), 3}}) {
        WatcherState s;
        for (int pass = 1; pass <= 4; ++pass)
            EXPECT_EQ(tray_step(s, hidden_without_host(locked)),
                      pass >= rescue_pass ? kRescue : kNothing)
                << "pass " << pass << " locked " << locked.has_value();
    }
}

TEST(WatcherTray, ALockedSessionOrAShownWindowStartsTheCountAgain) {
    WatcherState s;
    EXPECT_EQ(tray_step(s, hidden_without_host(false)), kNothing);
    for (int i = 0; i < 20; ++i)  // locked: never, however long
        EXPECT_EQ(tray_step(s, hidden_without_host(true)), kNothing);
    EXPECT_EQ(tray_step(s, hidden_without_host(false)), kNothing);
    EXPECT_EQ(tray_step(s, {kNoHost, false, std::nullopt, false}), kNothing);  // visible
    EXPECT_EQ(tray_step(s, hidden_without_host(false)), kNothing);
    EXPECT_EQ(tray_step(s, hidden_without_host(false)), kRescue);
    // A host present counts as "not hidden" whatever the window says.
    EXPECT_EQ(tray_step(s, {kItemThere, true, false, false}), kReset);  // the host came back
    EXPECT_EQ(s.host_gone_ticks, 0);
    for (int i = 0; i < 300; ++i)
        tray_step(s, hidden_without_host(false));
    EXPECT_EQ(s.host_gone_ticks, 255);
}

TEST(WatcherTray, WhatIsAskedOfTheWindowAndTheLock) {
    EXPECT_TRUE(needs_window_state(kNoHost));
    EXPECT_FALSE(needs_window_state(kItemMissing));
    EXPECT_TRUE(needs_lock_probe(kNoHost, true));
    EXPECT_FALSE(needs_lock_probe(kNoHost, false));
    EXPECT_FALSE(needs_lock_probe(kItemThere, true));
}

TEST(WatcherTray, ThreeRegistrationsThenGivingUpUntilTheHostComesBack) {
    WatcherState s;
    const TrayInputs missing{kItemMissing, false, std::nullopt, false};
    EXPECT_EQ(tray_step(s, missing), kNothing);  // the first pass with a host
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tray_step(s, missing), kReset) << i;
    EXPECT_EQ(tray_step(s, missing), kGiveUp);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tray_step(s, missing), kNothing);
        EXPECT_EQ(tray_step(s, {kItemMissing, false, std::nullopt, true}), kNothing);
    }

    // The host goes and comes back: one registration at once, counted as the first.
    EXPECT_EQ(tray_step(s, {kNoHost, false, std::nullopt, false}), kNothing);
    EXPECT_EQ(tray_step(s, missing), kReset);
    EXPECT_EQ(s.registration_attempts, 1);
    EXPECT_EQ(tray_step(s, missing), kReset);
    EXPECT_EQ(tray_step(s, missing), kReset);
    EXPECT_EQ(tray_step(s, missing), kGiveUp);
}

TEST(WatcherTray, AConfirmedItemEndsTheRetriesAnUnknownOneWaitsAFailedRunIsRetried) {
    WatcherState s;
    EXPECT_EQ(tray_step(s, {kItemThere, false, std::nullopt, false}), kNothing);
    EXPECT_EQ(tray_step(s, {kItemMissing, false, std::nullopt, false}), kReset);
    EXPECT_EQ(tray_step(s, {kItemMissing, false, std::nullopt, false}), kReset);
    EXPECT_EQ(tray_step(s, {kItemThere, false, std::nullopt, false}), kNothing);
    EXPECT_EQ(s.registration_attempts, 0);
    EXPECT_EQ(tray_step(s, {kItemUnknown, false, std::nullopt, false}), kNothing);
    EXPECT_EQ(tray_step(s, {kItemUnknown, false, std::nullopt, true}), kReset);
    EXPECT_EQ(tray_step(s, {kItemThere, false, std::nullopt, true}), kReset);  // the run failed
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

SetTooltip tooltip(std::string_view text) {
    return SetTooltip{std::string(text)};
}

TEST(WatcherStatus, TooltipsAndBlockNotifications) {
    WatcherState s;
    const std::string two = "Wrenmoore \u2014 2 active";
    response::Status first =
        status_with({active(1, "Work"), active(1, "Work again"), active(2, "Social")});
    // Nothing is replayed for what was already active at start; a repeated id counts once.
    EXPECT_EQ(status_step(s, &first), (Effects{tooltip(two)}));
    EXPECT_EQ(status_step(s, nullptr), (Effects{tooltip(kTooltipUnreachable)}));

    response::Status second = status_with({active(2, "Social"), active(3, "News")});
    EXPECT_EQ(status_step(s, &second), (Effects{tooltip(two), Notify{"Block started", "News"},
                                                Notify{"Block ended", "Work again"}}));
    response::Status none = status_with({});
    EXPECT_EQ(status_step(s, &none)[0], Effect(tooltip(kTooltipNoBlocks)));
}

TEST(WatcherStatus, NotificationsOffStillMoveTheState) {
    WatcherState s;
    response::Status empty = status_with({}, false);
    status_step(s, &empty);
    response::Status started = status_with({active(5, "Deep work")}, false);
    EXPECT_EQ(status_step(s, &started), (Effects{tooltip("Wrenmoore \u2014 1 active")}));
    response::Status on = status_with({active(5, "Deep work")}, true);
    EXPECT_EQ(status_step(s, &on).size(), 1u);
    // A problem that began while they were off is not announced when they come on.
    response::Status problem_off = status_with({}, false);
    problem_off.health.last_error = "x";
    status_step(s, &problem_off);
    response::Status problem_on = problem_off;
    problem_on.settings.notifications = true;
    EXPECT_EQ(status_step(s, &problem_on).size(), 1u);
}

TEST(WatcherStatus, TheProblemNotificationComesOnTheChangeOnly) {
    const Notify hosts_notice{"Wrenmoore: blocking problem", std::string(kHostsProblem)};
    const Notify doh_notice{"Wrenmoore: blocking problem", std::string(kDohProblem)};
    WatcherState s;
    response::Status hosts = status_with({});
    hosts.health.last_error = "writing /etc/hosts: Read-only file system";
    // The first reply of a run has nothing to compare with.
    EXPECT_EQ(status_step(s, &hosts).size(), 1u);

    response::Status fine = status_with({});
    status_step(s, &fine);
    EXPECT_EQ(status_step(s, &hosts), (Effects{tooltip(kTooltipNoBlocks), hosts_notice}));
    EXPECT_EQ(status_step(s, &hosts).size(), 1u);  // lasting: not repeated

    // Turning into the other kind of problem is the same problem.
    response::Status doh = status_with({active(1, "Web", {"example.com"})});
    doh.health.nft.kind = NftStatus::Kind::Failed;
    EXPECT_EQ(blocking_problem(doh), kDohProblem);
    EXPECT_EQ(status_step(s, &doh),
              (Effects{tooltip("Wrenmoore \u2014 1 active"), Notify{"Block started", "Web"}}));

    // An nft failure with no domain in force is no problem; a daemon without health has none.
    response::Status apps_only = status_with({active(1, "Web")});
    apps_only.health.nft.kind = NftStatus::Kind::Failed;
    EXPECT_EQ(blocking_problem(apps_only), std::nullopt);
    response::Status old_daemon = hosts;
    old_daemon.health.daemon_version.clear();
    EXPECT_EQ(blocking_problem(old_daemon), std::nullopt);

    status_step(s, &apps_only);
    EXPECT_EQ(status_step(s, &doh), (Effects{tooltip("Wrenmoore \u2014 1 active"), doh_notice}));
    status_step(s, &old_daemon);
    EXPECT_EQ(status_step(s, &old_daemon).size(), 1u);
}

TEST(WatcherStatus, RepliesLostToAnUnreachableDaemonAreSkipped) {
    WatcherState s;
    response::Status one = status_with({active(1, "A")});
    status_step(s, &one);
    status_step(s, nullptr);
    response::Status none = status_with({});
    EXPECT_EQ(status_step(s, &none),
              (Effects{tooltip(kTooltipNoBlocks), Notify{"Block ended", "A"}}));
}

TEST(WatcherSchedule, ASlowPassDelaysTheNextToTheScheduleAndMissedTicksAreNotMadeUp) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point t0{};
    struct Case {
        std::chrono::milliseconds pass_took;
        std::chrono::milliseconds next_at;  // from the due time of the pass that ran
    } cases[] = {
        {30ms, 5000ms},              // on time
        {5000ms, 5000ms},            // ended as the next one fell due: that one runs at once
        {5001ms, 10000ms},           // a tick missed: skipped
        {10030ms, 15000ms},          // a request that ran to its 10 s deadline
        {3'600'010ms, 3'605'000ms},  // an hour's wait is followed by one pass, not 720
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass_took.count());
        EXPECT_EQ(next_pass_due(t0, t0 + c.pass_took) - t0, c.next_at);
    }
}

TEST(TrayMenu, TwoItemsAndTheResetRecord) {
    const Menu menu = build_tray_menu();
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].id, "show");
    EXPECT_EQ(menu[0].text, "Show Wrenmoore");
    EXPECT_EQ(menu[1].id, "quit");
    EXPECT_EQ(menu[1].text, "Quit");

    // The first failure is reported, later ones are not; a success clears the failure flag but
    // never the report.
    EXPECT_EQ(record_tray_reset("no tray icon to re-set"),
              "wrenmoore-gui: could not re-set the tray menu: no tray icon to re-set");
    EXPECT_TRUE(tray_reset_failed.load());
    EXPECT_EQ(record_tray_reset(std::nullopt), std::nullopt);
    EXPECT_FALSE(tray_reset_failed.load());
    EXPECT_EQ(record_tray_reset("again"), std::nullopt);
    EXPECT_TRUE(tray_reset_failed.load());
}

}  // namespace
}  // namespace wm::gui
