#pragma once
// The desktop application's asynchronous runtime: an Asio io_context run by worker threads for
// the commands and the shell's background tasks, and a pool for blocking work (busctl, the
// release fetch, the installer). Work that must touch the toolkit is posted to the GTK main loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace wm::gui {

class Runtime {
  public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return pool_; }

    // Stops the workers and the pool and waits for them.
    void stop();

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> workers_;
};

// Runs `fn` on the GTK main loop (at once when called there).
void run_on_main(std::function<void()> fn);

// Runs `fn` on the GTK main loop and waits for its result. Must not be called from a thread
// the main loop waits for.
template <class Fn>
auto call_on_main(Fn fn) -> std::invoke_result_t<Fn>;

bool on_main_thread();

// From a coroutine of the runtime: runs `work` (a named local of the caller) on the GTK main
// loop and resumes with its result, without holding a worker thread meanwhile.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_main_async(F& work);

}  // namespace wm::gui

#include "gui/shell/main_loop_impl.hpp"
