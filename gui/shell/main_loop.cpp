/*
 * Owns the worker threads that run the io_context and carries functions over to the GLib main
 * loop. A function handed over from another thread is moved to the heap, run once by an idle
 * source and deleted by that source's destroy notification.
 */
#include "gui/shell/main_loop.hpp"

#include <glib.h>

namespace wm::gui {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    // io_.stop() makes run() return even with handlers still queued, so the joins do not wait for
    // pending coroutines. A second call finds no workers left to join, which lets the destructor
    // follow an explicit stop().
    work_.reset();
    io_.stop();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    pool_.stop();
    pool_.join();
}

namespace {

gboolean run_function(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // An idle source always runs on the loop's own thread, whoever holds the context now.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                    delete_function);
}

bool on_main_thread() {
    // This tests ownership of the default context, not thread identity: before the main thread has
    // acquired it, run_on_main queues instead of calling at once.
    return g_main_context_is_owner(g_main_context_default());
}

}  // namespace wm::gui
