#pragma once
// Lanes for the loopback proxy's connections: io_contexts of one thread each. On one io_context
// run by several threads, every event wakes a second thread to take over the poller while the
// first runs the handler, and on a busy machine the two then preempt each other; with a poller
// per thread, an event wakes only the thread that serves its connection.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace wm {

class IoLanes {
  public:
    // Starts `count` lanes, each run by a thread of its own; throws when a thread cannot start.
    explicit IoLanes(size_t count);
    IoLanes(const IoLanes&) = delete;
    IoLanes& operator=(const IoLanes&) = delete;
    ~IoLanes();

    std::vector<asio::any_io_executor> executors() const;
    // Stops every lane and waits for its thread; what was still queued is dropped.
    void stop();

  private:
    // An io_context that can be shut down before it is destroyed. What one lane's shutdown drops
    // may hold objects of another lane (a strand, a timer), which must still exist then; so every
    // lane is shut down before the first one is destroyed.
    class Lane : public asio::io_context {
      public:
        Lane() : asio::io_context(1) {}  // a concurrency hint of one: no hand-over of the poller
        using asio::io_context::shutdown;
    };

    std::vector<std::unique_ptr<Lane>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> threads_;
};

}  // namespace wm
