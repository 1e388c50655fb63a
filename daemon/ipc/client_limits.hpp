#pragma once
// What the clients of the daemon's socket may hold of it. A desktop has few legitimate clients:
// the window's status poll, the tray's watcher and a command or two, each on a connection of its
// own that lasts one small request. The caps leave them ample room and keep one member of the
// group, greedy or hostile, from taking the daemon's memory or descriptors from the others. A
// connection over a cap is closed at once; each limit that keeps being reached is logged at most
// once a minute, with the number of connections it closed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/wire.hpp"
#include "daemon/base/warning_throttle.hpp"

namespace wm {

// Open connections of one user (the peer's uid). Root has the same cap: none of its tools needs
// more, and a root script that runs away should not shut the desktop's clients out either.
inline constexpr size_t kConnectionsPerUser = 16;
// Open connections in all: well within the service's default of 1024 open files, beside the
// proxy's 256 relays of two descriptors each and the daemon's own files, pipes and children.
inline constexpr size_t kConnectionsInAll = 256;
// Of those, the places only root may take, so that the administrator's tools always get in: all
// the members together (however many uids they have) hold at most the rest.
inline constexpr size_t kRootReserve = kConnectionsPerUser;
// What each connection may hold of a frame still arriving without drawing on the shared room:
// a desktop client's request is far smaller, so it is never refused while others hold the room.
inline constexpr size_t kFreeFrameBytes = 4096;
// The shared room for the rest of the frames still arriving: two of the largest at once.
inline constexpr size_t kUnfinishedFrameBytes = 2 * size_t{MAX_FRAME_LEN};
// One user's share of that room, so that the others' edits still go through while he holds it.
inline constexpr size_t kUnfinishedFrameBytesPerUser = kUnfinishedFrameBytes / 4;
// What each connection may hold of a reply not yet taken by its reader without drawing on the
// budgets below: a status reply is far smaller.
inline constexpr size_t kFreeReplyBytes = 64 * 1024;
// Replies waiting for slow readers: one user's budget (two of the largest replies) and the
// members' budget in all (root's replies count only against its own).
inline constexpr size_t kReplyBytesPerUser = 2 * size_t{MAX_FRAME_LEN};
inline constexpr size_t kReplyBytesInAll = 4 * size_t{MAX_FRAME_LEN};
// A frame that has begun, a request arriving or a reply leaving, must be complete within this.
inline constexpr std::chrono::seconds kFrameTimeLimit{10};
// A connection silent between frames is closed after this.
inline constexpr std::chrono::minutes kIdleTimeLimit{5};
// How often a limit that keeps being reached is logged.
inline constexpr std::chrono::minutes kLimitLogInterval{1};

struct ClientCaps {
    size_t connections_per_user = kConnectionsPerUser;
    size_t connections_in_all = kConnectionsInAll;
    size_t unfinished_frame_bytes = kUnfinishedFrameBytes;
    size_t root_reserve = kRootReserve;
    size_t unfinished_frame_bytes_per_user = kUnfinishedFrameBytesPerUser;
    size_t reply_bytes_per_user = kReplyBytesPerUser;
    size_t reply_bytes_in_all = kReplyBytesInAll;
};

// The count of open connections per user and in all, and the bytes held for frames still
// arriving and for replies still leaving, shared by the socket server and every connection task
// (any thread).
//
// When the members' places are all taken, a member who holds fewer connections than the one
// holding the most still gets in: the longest-idle connection of the one holding the most is
// closed for him. So no login, nor a range of uids of one login, can keep a fresh client out.
class ClientLimits : public std::enable_shared_from_this<ClientLimits> {
    struct Slot {
        uid_t uid = 0;
        bool counted = true;  // false once closed to make room
        bool idle = false;
        std::chrono::steady_clock::time_point idle_since{};
        std::function<void()> close;
        size_t frame_held = 0;
        size_t reply_held = 0;
    };
    using Slots = std::list<Slot>;

  public:
    // One admitted connection: it counts against its user's cap and the overall one until it is
    // destroyed or closed to make room, and it holds the bytes of its frame and its reply until
    // they are done.
    class Admission {
      public:
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&& other) noexcept;
        ~Admission();

        // How the connection is closed to make room for another user's; called at most once, on
        // any thread (it is to post the closing to the connection's strand).
        void on_close_for_room(std::function<void()> close);
        // The connection waits for its client's next frame (it may then be closed for room), or
        // serves one.
        void set_idle(bool idle);

        // Takes `bytes` more of the shared room for the frame now arriving; false, with the
        // refusal counted, when that would pass the user's share or the room (the connection is
        // then to close).
        bool hold(size_t bytes);
        // The frame is done (read, dropped or failed): gives back all it held.
        void release();
        // Takes `bytes` of the reply budgets for a reply about to be written; false, with the
        // refusal counted, when that would pass one of them (the connection is then to close).
        bool hold_reply(size_t bytes);
        // The reply is written or dropped.
        void release_reply();
        // Counts a connection closed because a frame took longer than `limit`.
        void note_late_frame(std::chrono::steady_clock::duration limit);

      private:
        friend class ClientLimits;
        Admission(std::shared_ptr<ClientLimits> limits, Slots::iterator slot);
        void leave();

        std::shared_ptr<ClientLimits> limits_;
        Slots::iterator slot_{};
    };

    static std::shared_ptr<ClientLimits> create(ClientCaps caps = {});

    // A new connection of `uid`; none, with the refusal counted, when a cap is reached and no
    // connection can be closed for it.
    std::optional<Admission> admit(uid_t uid);

    size_t open_connections() const;
    size_t held_bytes() const;
    size_t held_reply_bytes() const;

  private:
    explicit ClientLimits(ClientCaps caps);
    // Under the lock: the connection to close for a member who holds `holds` connections, or
    // the end of the slots when there is none.
    Slots::iterator room_for(size_t holds);
    // Under the lock: takes `slot` out of every count.
    void forget(Slots::iterator slot);
    // Under the lock: gives back what `slot`'s frame, or its reply, holds.
    void drop_frame(Slot& slot);
    void drop_reply(Slot& slot);

    ClientCaps caps_;
    mutable std::mutex mutex_;
    Slots slots_;
    std::unordered_map<uid_t, size_t> open_per_user_;
    std::unordered_map<uid_t, size_t> frame_held_per_user_;
    std::unordered_map<uid_t, size_t> reply_held_per_user_;
    // Root's share of each count is in its per-user entry; the members' is what remains.
    size_t open_ = 0;
    size_t held_ = 0;
    size_t reply_held_ = 0;
    WarningThrottle user_refusals_{kLimitLogInterval};
    WarningThrottle overall_refusals_{kLimitLogInterval};
    WarningThrottle closed_for_room_{kLimitLogInterval};
    WarningThrottle memory_refusals_{kLimitLogInterval};
    WarningThrottle user_memory_refusals_{kLimitLogInterval};
    WarningThrottle reply_refusals_{kLimitLogInterval};
    WarningThrottle late_frames_{kLimitLogInterval};
};

}  // namespace wm
