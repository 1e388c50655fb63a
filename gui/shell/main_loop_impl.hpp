/*
 * Two ways to get a result back from the main loop, both built on run_on_main. call_on_main blocks
 * the calling thread on a future; run_on_main_async suspends a coroutine and posts its
 * continuation back to the executor it came from.
 */
#pragma once
// call_on_main's body: kept apart so main_loop.hpp reads as an interface.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <memory>

namespace wm::gui {

template <class Fn>
auto call_on_main(Fn fn) -> std::invoke_result_t<Fn> {
    using R = std::invoke_result_t<Fn>;
    // Without this shortcut the main loop would wait for a function that only it can run.
    if (on_main_thread()) return fn();
    // std::function needs a copyable closure and a promise is move-only, hence the shared pointer.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    run_on_main([promise, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    return future.get();
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_main_async(F& work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "main-loop work returns its result");
    // Both `work` and `result` are reached by reference from the main loop. They stay valid
    // because the coroutine frames holding them are suspended until the handler is posted.
    std::optional<R> result;
    auto initiate = [&work, &result](auto handler) {
        // The tracked executor counts as outstanding work, so the io_context does not run dry
        // while the handler waits on the main loop.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // The main loop takes copyable functions; the handler moves through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        run_on_main([&work, &result, home, shared] {
            // The result is stored before the post, so the resumed coroutine finds it filled.
            result.emplace(work());
            asio::post(home, std::move(*shared));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                          asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace wm::gui
