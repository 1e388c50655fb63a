/*
 * Keeps the counts of open connections and held frame bytes behind one mutex and hands out
 * Admission objects that give their share back. admit raises the counts, hold and release move
 * bytes in and out while frames arrive, and destroying or overwriting an Admission undoes what is
 * left. Refusals are counted under the lock, but the warnings are written after it is dropped, so
 * logging does not hold up other connections.
 */
#include "daemon/requests/client_limits.hpp"

#include <utility>

#include "daemon/base/log.hpp"

namespace wm {

using std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "wrenmoored::ipc";

}  // namespace

ClientLimits::ClientLimits(ClientCaps caps) : caps_(caps) {}

// shared_from_this in admit needs an object already owned by a shared_ptr, so the constructor is
// private and this is the way in.
std::shared_ptr<ClientLimits> ClientLimits::create(ClientCaps caps) {
    return std::shared_ptr<ClientLimits>(new ClientLimits(caps));
}

std::optional<ClientLimits::Admission> ClientLimits::admit(uid_t uid) {
    std::optional<uint64_t> user_refused, overall_refused;
    {
        std::lock_guard lock(mutex_);
        size_t& of_user = open_per_user_[uid];
        if (of_user < caps_.connections_per_user && open_ < caps_.connections_in_all) {
            ++of_user;
            ++open_;
            return Admission(shared_from_this(), uid);
        }
        // The lookup above inserts a zero entry for a new uid; dropping it keeps refused users
        // from growing the map. of_user dangles after the erase and must not be read below.
        if (of_user == 0) open_per_user_.erase(uid);
        // When both caps are reached, the refusal counts as an overall one only.
        if (open_ >= caps_.connections_in_all)
            overall_refused = overall_refusals_.note(steady_clock::now());
        else
            user_refused = user_refusals_.note(steady_clock::now());
    }
    if (user_refused)
        WM_WARN(kTarget, "too many connections from one user \u2014 closing new ones",
                log::field("uid", static_cast<unsigned long>(uid)),
                log::field("cap", caps_.connections_per_user),
                log::field("refused", *user_refused));
    if (overall_refused)
        WM_WARN(kTarget, "too many connections \u2014 closing new ones",
                log::field("cap", caps_.connections_in_all),
                log::field("refused", *overall_refused));
    return std::nullopt;
}

size_t ClientLimits::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

size_t ClientLimits::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

ClientLimits::Admission::Admission(std::shared_ptr<ClientLimits> limits, uid_t uid)
    : limits_(std::move(limits)), uid_(uid) {}

// The source is left with no limits_ and zero held_, so its destructor gives nothing back and the
// share is returned once.
ClientLimits::Admission::Admission(Admission&& other) noexcept
    : limits_(std::move(other.limits_)), uid_(other.uid_), held_(std::exchange(other.held_, 0)) {}

ClientLimits::Admission& ClientLimits::Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        leave();
        limits_ = std::move(other.limits_);
        uid_ = other.uid_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

ClientLimits::Admission::~Admission() {
    leave();
}

void ClientLimits::Admission::leave() {
    if (!limits_) return;
    // Must come before the lock below: release takes the same mutex, which is not recursive.
    release();
    std::lock_guard lock(limits_->mutex_);
    auto of_user = limits_->open_per_user_.find(uid_);
    if (of_user != limits_->open_per_user_.end() && --of_user->second == 0)
        limits_->open_per_user_.erase(of_user);
    --limits_->open_;
    limits_.reset();
}

bool ClientLimits::Admission::hold(size_t bytes) {
    std::optional<uint64_t> refused;
    {
        std::lock_guard lock(limits_->mutex_);
        // Subtracting avoids the overflow that held_ + bytes could have; held_ never exceeds the
        // cap, so it cannot wrap. With a cap of 100 and 70 held, 30 more fit and 31 do not. A
        // refusal leaves earlier bytes held until release.
        if (bytes <= limits_->caps_.unfinished_frame_bytes - limits_->held_) {
            limits_->held_ += bytes;
            held_ += bytes;
            return true;
        }
        refused = limits_->memory_refusals_.note(steady_clock::now());
    }
    if (refused)
        WM_WARN(kTarget,
                "unfinished frames hold too much memory \u2014 closing the connections that ask "
                "for more",
                log::field("cap_bytes", limits_->caps_.unfinished_frame_bytes),
                log::field("closed", *refused));
    return false;
}

void ClientLimits::Admission::release() {
    // This check reads held_ without the lock, so one Admission must not be used from two threads
    // at once.
    if (held_ == 0) return;
    std::lock_guard lock(limits_->mutex_);
    limits_->held_ -= std::exchange(held_, 0);
}

// Only counts and logs; closing the connection is left to the caller.
void ClientLimits::Admission::note_late_frame(steady_clock::duration limit) {
    std::optional<uint64_t> closed;
    {
        std::lock_guard lock(limits_->mutex_);
        closed = limits_->late_frames_.note(steady_clock::now());
    }
    if (closed)
        WM_WARN(
            kTarget, "frame not complete within its time limit \u2014 connection closed",
            log::field("limit_ms",
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())),
            log::field("closed", *closed));
}

}  // namespace wm
