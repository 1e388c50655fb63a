/*
 * Decides when each password attempt may be verified and keeps the failure counts behind that
 * decision. take_turn reserves a place per user and in the shared queue; the caller waits until
 * the Turn's time, verifies, reports through verified() and lets the Turn go, which frees the user
 * for another attempt. One mutex guards the counts, reservations and in-flight set.
 */
#include "daemon/auth/password_throttle.hpp"

#include <algorithm>
#include <utility>

#include "daemon/base/log.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::auth";
// Users remembered before those whose pause is over are forgotten.
constexpr size_t kUsersKept = 4096;

// The pause after `failures` incorrect passwords in a row, before the next verification.
std::chrono::steady_clock::duration pause_after(uint32_t failures) {
    // Four failures give no pause, five give 250 ms, then 500, 1000 and 2000 ms, where the ceiling
    // holds. Capping the doublings at 16 keeps the shift in range for huge counts.
    if (failures < kUnslowedPasswordFailures) return {};
    const uint32_t doublings = std::min<uint32_t>(failures - kUnslowedPasswordFailures, 16);
    return std::min<std::chrono::steady_clock::duration>(kFirstPasswordPause * (1u << doublings),
                                                         kLongestPasswordPause);
}

}  // namespace

std::optional<PasswordThrottle::Turn> PasswordThrottle::take_turn(uid_t uid,
                                                                  Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (in_flight_.contains(uid)) {
        ++refused_;
        return std::nullopt;
    }
    if (users_.size() >= kUsersKept) prune(now);
    User& user = users_[uid];
    const Clock::time_point at = std::max({now, user.next, next_in_all_});
    // Nothing has been reserved yet, so a refusal doesn't push later attempts further back.
    if (at - now > kLongestPasswordWait) {
        ++refused_;
        return std::nullopt;
    }
    // The places after this one, as though it failed; a match lifts the pauses again.
    user.next = at + pause_after(user.failures + 1);
    // Counted from `at`, not from now, so waiting users queue up. With a 2 s shared pause, three
    // users arriving together get 0 s, 2 s and a refusal, as 4 s exceeds the wait.
    next_in_all_ = at + pause_after(failures_in_all_ + 1);
    in_flight_.insert(uid);
    return Turn(this, uid, at);
}

// The caller must hold mutex_.
void PasswordThrottle::prune(Clock::time_point now) {
    std::erase_if(users_, [&](const auto& entry) {
        return entry.second.next <= now && !in_flight_.contains(entry.first);
    });
}

void PasswordThrottle::done(uid_t uid) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(uid);
}

void PasswordThrottle::record(uid_t uid, bool matched, Clock::time_point now) {
    std::optional<uint64_t> warn;
    uint64_t refused = 0;
    uint32_t in_all = 0;
    {
        std::lock_guard lock(mutex_);
        if (matched) {
            users_.erase(uid);
            failures_in_all_ = 0;
            next_in_all_ = now;
            return;
        }
        User& user = users_[uid];
        // Stops at the maximum; wrapping to 0 would lift the pause.
        user.failures = user.failures == UINT32_MAX ? user.failures : user.failures + 1;
        failures_in_all_ = failures_in_all_ == UINT32_MAX ? failures_in_all_ : failures_in_all_ + 1;
        if (user.failures < kUnslowedPasswordFailures &&
            failures_in_all_ < kUnslowedPasswordFailures)
            return;
        warn = failure_warnings_.note(now);
        // Refusals keep adding up until a warning is due, then start again from zero.
        if (warn) refused = std::exchange(refused_, 0);
        in_all = failures_in_all_;
    }
    if (warn)
        WM_WARN(kTarget, "repeated incorrect passwords \u2014 verifications are slowed down",
                log::field("uid", static_cast<unsigned long>(uid)), log::field("failed", *warn),
                log::field("in_a_row", in_all), log::field("refused", refused));
}

PasswordThrottle::Turn::Turn(PasswordThrottle* throttle, uid_t uid, Clock::time_point at)
    : throttle_(throttle), uid_(uid), at_(at) {}

// The source loses its throttle pointer, so only one Turn releases the place.
PasswordThrottle::Turn::Turn(Turn&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)), uid_(other.uid_), at_(other.at_) {}

PasswordThrottle::Turn& PasswordThrottle::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        if (throttle_) throttle_->done(uid_);
        throttle_ = std::exchange(other.throttle_, nullptr);
        uid_ = other.uid_;
        at_ = other.at_;
    }
    return *this;
}

PasswordThrottle::Turn::~Turn() {
    if (throttle_) throttle_->done(uid_);
}

void PasswordThrottle::Turn::verified(bool matched) {
    if (throttle_) throttle_->record(uid_, matched, Clock::now());
}

}  // namespace wm
