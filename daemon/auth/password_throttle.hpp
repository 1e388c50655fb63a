#pragma once
// Slows down the guessing of the settings password over the socket. Each user has at most one
// verification in flight; after a few incorrect passwords in a row, of one user or of all users
// together (so a range of uids of one login gains nothing), verifications are spaced by a pause
// that doubles with each further failure up to a ceiling, and a correct password lifts it. An
// attempt whose turn would come later than a short wait is refused without being verified, so an
// honest attempt is always answered well within a client's deadline. Repeated
// failures are logged at most once a minute, with their count; never a password.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "daemon/base/warning_throttle.hpp"

namespace wm {

// Incorrect passwords in a row that are verified without a pause.
inline constexpr uint32_t kUnslowedPasswordFailures = 5;
// The pause after the first failure past those; it doubles with each further one.
inline constexpr std::chrono::milliseconds kFirstPasswordPause{250};
// The longest pause between two verifications.
inline constexpr std::chrono::milliseconds kLongestPasswordPause{2000};
// An attempt that would wait longer than this for its turn is refused without verification.
inline constexpr std::chrono::milliseconds kLongestPasswordWait{3000};

// How long an attempt refused that way waits for its reply, so that a client sending attempts in
// a loop costs the daemon little.
inline constexpr std::chrono::milliseconds kPasswordRefusalPause{1000};
// The reply to an attempt refused that way (the password was not looked at).
inline constexpr std::string_view kPasswordAttemptsSlowedMessage =
    "too many password attempts \u2014 wait a few seconds and try again";

// Any thread.
class PasswordThrottle {
    using Clock = std::chrono::steady_clock;

  public:
    // One attempt's place: the user's verification in flight until it is destroyed.
    class Turn {
      public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();

        // When the verification may begin.
        Clock::time_point at() const { return at_; }
        // The password was verified: it matched or not.
        void verified(bool matched);

      private:
        friend class PasswordThrottle;
        Turn(PasswordThrottle* throttle, uid_t uid, Clock::time_point at);

        PasswordThrottle* throttle_;
        uid_t uid_;
        Clock::time_point at_;
    };

    // The place of `uid`'s next attempt; none when one of its attempts is in flight or the turn
    // would come later than kLongestPasswordWait (the attempt is then refused).
    std::optional<Turn> take_turn(uid_t uid, Clock::time_point now = Clock::now());

  private:
    struct User {
        uint32_t failures = 0;
        Clock::time_point next{};
    };

    void done(uid_t uid);
    void record(uid_t uid, bool matched, Clock::time_point now);
    // Keeps the record of users bounded: drops those whose pause is over and who have no
    // attempt in flight (the failures in all still count theirs).
    void prune(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<uid_t, User> users_;
    std::unordered_set<uid_t> in_flight_;
    uint32_t failures_in_all_ = 0;
    Clock::time_point next_in_all_{};
    uint64_t refused_ = 0;
    WarningThrottle failure_warnings_{std::chrono::minutes(1)};
};

}  // namespace wm
