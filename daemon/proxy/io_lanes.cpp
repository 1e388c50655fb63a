/*
 * Runs each io_context on one thread, with a work guard so that an idle lane keeps waiting for
 * work.
 */
#include "daemon/proxy/io_lanes.hpp"

namespace wm {

IoLanes::IoLanes(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<Lane>());
        keep_running_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    try {
        for (auto& context : contexts_)
            threads_.emplace_back([&context = *context] { context.run(); });
    } catch (...) {
        // The destructor won't run after a throw here, and destroying a joinable std::thread would
        // terminate the process.
        stop();
        throw;
    }
}

IoLanes::~IoLanes() {
    stop();
    for (auto& context : contexts_)
        context->shutdown();
}

std::vector<asio::any_io_executor> IoLanes::executors() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& context : contexts_)
        executors.push_back(context->get_executor());
    return executors;
}

void IoLanes::stop() {
    keep_running_.clear();
    // Without this, run() would go on while work was pending, and the joins below would wait for
    // it.
    for (auto& context : contexts_)
        context->stop();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

}  // namespace wm
