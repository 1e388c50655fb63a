#include "daemon/auth/password_throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace wm {
namespace {

// Milliseconds each attempt of `uid` waited for its turn, attempts made one after another (each
// as soon as the previous one was answered) and all incorrect.
std::vector<long> waits_of_failures(PasswordThrottle& throttle, uid_t uid, int attempts,
                                    Clock::time_point& now) {
    std::vector<long> waits;
    for (int i = 0; i < attempts; ++i) {
        auto turn = throttle.take_turn(uid, now);
        if (!turn) {
            waits.push_back(-1);
            continue;
        }
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(turn->at() - now).count());
        now = turn->at();
        turn->verified(false);
    }
    return waits;
}

TEST(PasswordThrottle, AfterAFewFailuresEachAttemptWaitsLongerUpToACeiling) {
    PasswordThrottle throttle;
    Clock::time_point now = Clock::now();
    EXPECT_EQ(waits_of_failures(throttle, 1000, 10, now),
              (std::vector<long>{0, 0, 0, 0, 0, 250, 500, 1000, 2000, 2000}));
    // A correct password lifts the pauses, of this user and in all.
    {
        auto turn = throttle.take_turn(1000, now);
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->at(), now + 2000ms);
        now = turn->at();
        turn->verified(true);
    }
    EXPECT_EQ(waits_of_failures(throttle, 1000, 6, now), (std::vector<long>{0, 0, 0, 0, 0, 250}));
}

TEST(PasswordThrottle, OneAttemptInFlightPerUser) {
    PasswordThrottle throttle;
    const Clock::time_point now = Clock::now();
    auto first = throttle.take_turn(1000, now);
    ASSERT_TRUE(first);
    EXPECT_FALSE(throttle.take_turn(1000, now)) << "the same user, while the first is in flight";
    EXPECT_TRUE(throttle.take_turn(1001, now)) << "another user";
    first.reset();
    EXPECT_TRUE(throttle.take_turn(1000, now)) << "once it is answered";
}

TEST(PasswordThrottle, ManyUidsShareOnePaceAndATurnTooFarIsRefused) {
    PasswordThrottle throttle;
    Clock::time_point now = Clock::now();
    // One failure each from a range of uids, as a login with subordinate uids could make.
    for (uid_t uid = 200000; uid < 200016; ++uid) {
        auto turn = throttle.take_turn(uid, now);
        ASSERT_TRUE(turn) << uid;
        now = turn->at();
        turn->verified(false);
    }
    // Further attempts of fresh uids, all at once: spaced by the ceiling, and those whose turn
    // would come after the longest wait are refused without being verified.
    std::vector<PasswordThrottle::Turn> waiting;
    std::vector<long> waits;
    for (uid_t uid = 300000; uid < 300004; ++uid) {
        auto turn = throttle.take_turn(uid, now);
        waits.push_back(
            turn ? std::chrono::duration_cast<std::chrono::milliseconds>(turn->at() - now).count()
                 : -1);
        if (turn) waiting.push_back(std::move(*turn));
    }
    EXPECT_EQ(waits, (std::vector<long>{2000, -1, -1, -1}));
}

}  // namespace
}  // namespace wm
