#include "daemon/proxy/relay_load.hpp"

namespace wm {

RelayLoad::RelayLoad(size_t lanes) : lanes_(lanes), running_(new std::atomic<size_t>[lanes]()) {}

RelayLoad::Share RelayLoad::place(std::optional<size_t> current) {
    const size_t first = turns_.fetch_add(1, std::memory_order_relaxed) % lanes_;
    size_t best = first;
    for (size_t i = 1; i < lanes_; ++i) {
        const size_t lane = (first + i) % lanes_;
        if (running(lane) < running(best)) best = lane;
    }
    if (current && *current < lanes_ && running(*current) <= running(best)) best = *current;
    // Two relays placed at once may both take the same lane: a passing imbalance, which the
    // next placements even out.
    running_[best].fetch_add(1, std::memory_order_relaxed);
    return Share(std::shared_ptr<std::atomic<size_t>>(running_, &running_[best]), best);
}

}  // namespace wm
