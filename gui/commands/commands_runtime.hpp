#pragma once
// Running blocking work from a command's coroutine: the work goes to the pool, the coroutine
// resumes on its own executor with the result (or the exception the work threw).

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace wm::gui {

// `work` is taken by reference and stays the caller's (a named local of the awaiting
// coroutine): g++ 12 mishandles class-type temporaries around a co_await.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_pool(asio::thread_pool& pool, F& work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "blocking work returns its result");
    std::optional<R> result;
    std::exception_ptr failure;
    auto initiate = [&pool, &work, &result, &failure](auto handler) {
        // The runtime counts the work as outstanding until the coroutine has been resumed.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [&work, &result, &failure, home, handler = std::move(handler)]() mutable {
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(home, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                          asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace wm::gui
