/*
 * Counts open connections, unfinished frame bytes and reply bytes, per user and in total, and
 * refuses what would go over the caps. admit() adds a slot and hands out an Admission, through
 * which the connection reports idleness and takes and returns bytes; destroying the Admission
 * gives everything back. When the connection cap is reached, admit() may close an idle connection
 * of a user who holds more than the newcomer. One mutex guards the slots and counters, while
 * warnings and close callbacks wait until it is released. A slot closed for room stays in the
 * list, uncounted, until its Admission goes.
 */
#include "daemon/ipc/client_limits.hpp"

#include <algorithm>
#include <utility>

#include "daemon/base/log.hpp"

namespace wm {

using std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "wrenmoored::ipc";

constexpr uid_t kRootUid = 0;

bool is_root(uid_t uid) {
    return uid == kRootUid;
}

// Takes `bytes` off a count kept per user, dropping the user's entry at zero.
void give_back(std::unordered_map<uid_t, size_t>& per_user, uid_t uid, size_t bytes) {
    auto it = per_user.find(uid);
    if (it == per_user.end()) return;
    // The subtraction is capped so that the unsigned count stops at zero, and removing empty
    // entries keeps the map down to users who hold something.
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) per_user.erase(it);
}

size_t of(const std::unordered_map<uid_t, size_t>& per_user, uid_t uid) {
    auto it = per_user.find(uid);
    return it == per_user.end() ? 0 : it->second;
}

}  // namespace

ClientLimits::ClientLimits(ClientCaps caps) : caps_(caps) {}

std::shared_ptr<ClientLimits> ClientLimits::create(ClientCaps caps) {
    return std::shared_ptr<ClientLimits>(new ClientLimits(caps));
}

// Picks an idle, closable, non-root connection of the user who holds the most, and among equal
// holders the longest idle. The first pick must hold strictly more than the newcomer: if the
// newcomer holds 2, users with 2 are passed over, and of two users with 5 the connection idle
// since the earlier time wins. Returns slots_.end() when nobody qualifies. The caller must hold
// the mutex.
ClientLimits::Slots::iterator ClientLimits::room_for(size_t holds) {
    auto chosen = slots_.end();
    size_t chosen_holds = holds;
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (!it->counted || !it->idle || !it->close || is_root(it->uid)) continue;
        const size_t h = of(open_per_user_, it->uid);
        const bool more = h > chosen_holds;
        const bool as_many_but_idle_longer =
            chosen != slots_.end() && h == chosen_holds && it->idle_since < chosen->idle_since;
        if (more || as_many_but_idle_longer) {
            chosen = it;
            chosen_holds = h;
        }
    }
    return chosen;
}

void ClientLimits::forget(Slots::iterator slot) {
    // Runs twice for a slot closed for room, first from admit() and later from leave(); the flag
    // keeps its counts from being given back a second time.
    if (!slot->counted) return;
    slot->counted = false;
    give_back(open_per_user_, slot->uid, 1);
    --open_;
    drop_frame(*slot);
    drop_reply(*slot);
}

void ClientLimits::drop_frame(Slot& slot) {
    // The total has to be reduced first, because std::exchange on the next line sets the slot's
    // own figure to zero.
    held_ -= slot.frame_held;
    give_back(frame_held_per_user_, slot.uid, std::exchange(slot.frame_held, 0));
}

void ClientLimits::drop_reply(Slot& slot) {
    reply_held_ -= slot.reply_held;
    give_back(reply_held_per_user_, slot.uid, std::exchange(slot.reply_held, 0));
}

std::optional<ClientLimits::Admission> ClientLimits::admit(uid_t uid) {
    std::optional<uint64_t> user_refused, overall_refused, closed_for_room;
    std::function<void()> close;
    uid_t closed_uid = 0;
    std::optional<Admission> admission;
    {
        std::lock_guard lock(mutex_);
        const size_t holds = of(open_per_user_, uid);
        // Non-root users share what the reserve leaves: with 100 in all and a reserve of 10 they
        // get 90. A reserve above the cap gives 0 instead of wrapping around.
        const size_t members_room =
            caps_.connections_in_all - std::min(caps_.root_reserve, caps_.connections_in_all);
        const size_t open_members = open_ - of(open_per_user_, kRootUid);
        const bool full =
            open_ >= caps_.connections_in_all || (!is_root(uid) && open_members >= members_room);
        bool room = !full;
        // The user's own cap comes first, so a user at that cap cannot get in by having someone
        // else's connection closed.
        if (holds >= caps_.connections_per_user) {
            room = false;
            user_refused = user_refusals_.note(steady_clock::now());
        } else if (full && !is_root(uid)) {
            if (auto victim = room_for(holds); victim != slots_.end()) {
                // The callback is moved out and called after the lock is released, since it may
                // lead back into methods that lock the same mutex.
                close = std::move(victim->close);
                closed_uid = victim->uid;
                forget(victim);
                closed_for_room = closed_for_room_.note(steady_clock::now());
                room = true;
            }
        }
        if (room) {
            Slot slot;
            slot.uid = uid;
            slots_.push_front(std::move(slot));
            ++open_per_user_[uid];
            ++open_;
            admission.emplace(Admission(shared_from_this(), slots_.begin()));
        } else if (!user_refused) {
            overall_refused = overall_refusals_.note(steady_clock::now());
        }
    }
    if (close) close();
    if (user_refused)
        WM_WARN(kTarget, "too many connections from one user \u2014 closing new ones",
                log::field("uid", static_cast<unsigned long>(uid)),
                log::field("cap", caps_.connections_per_user),
                log::field("refused", *user_refused));
    if (overall_refused)
        WM_WARN(kTarget, "too many connections \u2014 closing new ones",
                log::field("cap", caps_.connections_in_all),
                log::field("refused", *overall_refused));
    if (closed_for_room)
        WM_WARN(kTarget,
                "connections at the cap \u2014 closing the longest-idle one of the user holding "
                "the most",
                log::field("uid", static_cast<unsigned long>(closed_uid)),
                log::field("cap", caps_.connections_in_all),
                log::field("closed", *closed_for_room));
    return admission;
}

size_t ClientLimits::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

size_t ClientLimits::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

size_t ClientLimits::held_reply_bytes() const {
    std::lock_guard lock(mutex_);
    return reply_held_;
}

ClientLimits::Admission::Admission(std::shared_ptr<ClientLimits> limits, Slots::iterator slot)
    : limits_(std::move(limits)), slot_(slot) {}

ClientLimits::Admission::Admission(Admission&& other) noexcept
    : limits_(std::move(other.limits_)), slot_(other.slot_) {}

ClientLimits::Admission& ClientLimits::Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        leave();
        limits_ = std::move(other.limits_);
        slot_ = other.slot_;
    }
    return *this;
}

ClientLimits::Admission::~Admission() {
    leave();
}

void ClientLimits::Admission::leave() {
    // A moved-from Admission has a null limits_, so its destructor gives nothing back.
    if (!limits_) return;
    {
        std::lock_guard lock(limits_->mutex_);
        limits_->forget(slot_);
        limits_->slots_.erase(slot_);
    }
    // Reset only after the lock's scope has ended: this may drop the last owner of the
    // ClientLimits and with it the mutex.
    limits_.reset();
}

void ClientLimits::Admission::on_close_for_room(std::function<void()> close) {
    std::lock_guard lock(limits_->mutex_);
    slot_->close = std::move(close);
}

void ClientLimits::Admission::set_idle(bool idle) {
    std::lock_guard lock(limits_->mutex_);
    slot_->idle = idle;
    if (idle) slot_->idle_since = steady_clock::now();
}

bool ClientLimits::Admission::hold(size_t bytes) {
    std::optional<uint64_t> refused, user_refused;
    ClientLimits& l = *limits_;
    {
        std::lock_guard lock(l.mutex_);
        // forget() has already returned this slot's bytes and will not do so again, so anything
        // added now would stay counted after leave().
        if (!slot_->counted) return false;  // being closed for room
        const size_t of_user = of(l.frame_held_per_user_, slot_->uid);
        const size_t user_left = l.caps_.unfinished_frame_bytes_per_user -
                                 std::min(of_user, l.caps_.unfinished_frame_bytes_per_user);
        // Comparing with what is left avoids the overflow that adding bytes to the held count
        // could cause. With a user cap of 100 and 70 held, 30 more fit and 31 are refused.
        if (bytes <= l.caps_.unfinished_frame_bytes - l.held_ && bytes <= user_left) {
            l.held_ += bytes;
            l.frame_held_per_user_[slot_->uid] += bytes;
            slot_->frame_held += bytes;
            return true;
        }
        if (bytes > user_left)
            user_refused = l.user_memory_refusals_.note(steady_clock::now());
        else
            refused = l.memory_refusals_.note(steady_clock::now());
    }
    if (user_refused)
        WM_WARN(kTarget,
                "unfinished frames of one user hold too much memory \u2014 closing the "
                "connections that ask for more",
                log::field("uid", static_cast<unsigned long>(slot_->uid)),
                log::field("cap_bytes", l.caps_.unfinished_frame_bytes_per_user),
                log::field("closed", *user_refused));
    if (refused)
        WM_WARN(kTarget,
                "unfinished frames hold too much memory \u2014 closing the connections that ask "
                "for more",
                log::field("cap_bytes", l.caps_.unfinished_frame_bytes),
                log::field("closed", *refused));
    return false;
}

void ClientLimits::Admission::release() {
    ClientLimits& l = *limits_;
    std::lock_guard lock(l.mutex_);
    // Returns the sum of the hold() calls since the last release, not just the latest one.
    l.drop_frame(*slot_);
}

bool ClientLimits::Admission::hold_reply(size_t bytes) {
    std::optional<uint64_t> refused;
    ClientLimits& l = *limits_;
    const uid_t uid = slot_->uid;
    {
        std::lock_guard lock(l.mutex_);
        if (!slot_->counted) return false;
        const size_t of_user = of(l.reply_held_per_user_, uid);
        // The subtraction cannot wrap below zero, because reply bytes are added only after this
        // same check.
        const bool within_user = bytes <= l.caps_.reply_bytes_per_user - of_user;
        // Root's replies are left out of the shared total and are bound by the per-user cap alone,
        // so they use up no room of the other users.
        const size_t members_held = l.reply_held_ - of(l.reply_held_per_user_, kRootUid);
        const bool within_all = is_root(uid) || bytes <= l.caps_.reply_bytes_in_all - members_held;
        if (within_user && within_all) {
            l.reply_held_ += bytes;
            l.reply_held_per_user_[uid] += bytes;
            slot_->reply_held += bytes;
            return true;
        }
        refused = l.reply_refusals_.note(steady_clock::now());
    }
    if (refused)
        WM_WARN(kTarget,
                "replies waiting for slow readers hold too much memory \u2014 closing the "
                "connections over the budget",
                log::field("uid", static_cast<unsigned long>(uid)),
                log::field("user_cap_bytes", l.caps_.reply_bytes_per_user),
                log::field("cap_bytes", l.caps_.reply_bytes_in_all),
                log::field("closed", *refused));
    return false;
}

void ClientLimits::Admission::release_reply() {
    ClientLimits& l = *limits_;
    std::lock_guard lock(l.mutex_);
    l.drop_reply(*slot_);
}

void ClientLimits::Admission::note_late_frame(steady_clock::duration limit) {
    std::optional<uint64_t> closed;
    {
        std::lock_guard lock(limits_->mutex_);
        // Only counts and logs the late frame; closing the connection is up to the caller.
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
