#pragma once
// How many relays each of the proxy's lanes runs, so that a new relay goes to the lane that runs
// fewest. The kernel shares accepted connections out between the lanes' listening sockets by a
// hash of their addresses, which can leave one thread with twice the connections of another;
// a relay placed by load evens that out whichever thread took its connection.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace wm {

class RelayLoad {
  public:
    // One lane's share of one relay, given back when destroyed. It keeps the counts alive, so
    // it may outlive the RelayLoad it came from.
    class Share {
      public:
        Share() = default;
        Share(Share&&) noexcept = default;
        Share& operator=(Share&& other) noexcept {
            if (this != &other) {
                give_back();
                running_ = std::move(other.running_);
                lane_ = other.lane_;
            }
            return *this;
        }
        ~Share() { give_back(); }

        size_t lane() const { return lane_; }

      private:
        friend class RelayLoad;
        Share(std::shared_ptr<std::atomic<size_t>> running, size_t lane)
            : running_(std::move(running)), lane_(lane) {}
        void give_back() {
            if (running_) running_->fetch_sub(1, std::memory_order_relaxed);
            running_.reset();
        }

        std::shared_ptr<std::atomic<size_t>> running_;  // empty once given back or moved
        size_t lane_ = 0;
    };

    explicit RelayLoad(size_t lanes);  // at least one

    // The lane for a new relay: one that runs fewest. `current`, the lane a connection already
    // sits on, keeps it when it runs no more than any other; otherwise ties take turns, so that
    // a burst of connections spreads over all lanes. Safe from any thread.
    Share place(std::optional<size_t> current = std::nullopt);

    size_t running(size_t lane) const { return running_[lane].load(std::memory_order_relaxed); }

  private:
    size_t lanes_;
    std::shared_ptr<std::atomic<size_t>[]> running_;
    std::atomic<size_t> turns_{0};
};

}  // namespace wm
