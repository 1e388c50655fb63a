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
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/wire.hpp"
#include "daemon/base/warning_throttle.hpp"

namespace wm {

// Open connections of one user (the peer's uid). Root counts like any other user: none of its
// tools needs more, and a root script that runs away should not shut the desktop's clients out
// either. (Root could lift any limit by other means; for root this guards against accidents.)
inline constexpr size_t kConnectionsPerUser = 16;
// Open connections in all: well within the service's default of 1024 open files, beside the
// proxy's 256 relays of two descriptors each and the daemon's own files, pipes and children.
inline constexpr size_t kConnectionsInAll = 256;
// What each connection may hold of a frame still arriving without drawing on the shared room:
// a desktop client's request is far smaller, so it is never refused while others hold the room.
inline constexpr size_t kFreeFrameBytes = 4096;
// The shared room for the rest of the frames still arriving: two of the largest at once.
inline constexpr size_t kUnfinishedFrameBytes = 2 * size_t{MAX_FRAME_LEN};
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
};

// The count of open connections per user and in all, and the bytes held for frames still
// arriving, shared by the socket server and every connection task (any thread).
class ClientLimits : public std::enable_shared_from_this<ClientLimits> {
  public:
    // One admitted connection: it counts against its user's cap and the overall one until it is
    // destroyed, and it holds the shared bytes of its frame until that frame is done.
    class Admission {
      public:
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&& other) noexcept;
        ~Admission();

        // Takes `bytes` more of the shared room for the frame now arriving; false, with the
        // refusal counted, when that would pass the cap (the connection is then to close).
        bool hold(size_t bytes);
        // The frame is done (read, dropped or failed): gives back all it held.
        void release();
        // Counts a connection closed because a frame took longer than `limit`.
        void note_late_frame(std::chrono::steady_clock::duration limit);

      private:
        friend class ClientLimits;
        Admission(std::shared_ptr<ClientLimits> limits, uid_t uid);
        void leave();

        std::shared_ptr<ClientLimits> limits_;
        uid_t uid_ = 0;
        size_t held_ = 0;
    };

    static std::shared_ptr<ClientLimits> create(ClientCaps caps = {});

    // A new connection of `uid`; none, with the refusal counted, when a cap is reached.
    std::optional<Admission> admit(uid_t uid);

    size_t open_connections() const;
    size_t held_bytes() const;

  private:
    explicit ClientLimits(ClientCaps caps);

    ClientCaps caps_;
    mutable std::mutex mutex_;
    std::unordered_map<uid_t, size_t> open_per_user_;
    size_t open_ = 0;
    size_t held_ = 0;
    WarningThrottle user_refusals_{kLimitLogInterval};
    WarningThrottle overall_refusals_{kLimitLogInterval};
    WarningThrottle memory_refusals_{kLimitLogInterval};
    WarningThrottle late_frames_{kLimitLogInterval};
};

}  // namespace wm
