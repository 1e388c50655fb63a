#pragma once
// Asynchronous building blocks of the daemon's runtime: a FIFO mutex that coroutines wait for
// without blocking a worker thread (and may hold across a co_await), a value guarded by one, and
// running blocking work on the pool.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace wm {

// Waiters are served in arrival order. Never take a std::mutex across a co_await: take this.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                m_ = std::exchange(other.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns() const { return m_ != nullptr; }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

  private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
    };
    template <class Handler>
    struct WaiterOf : Waiter {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void resume() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        }
        Handler handler;
    };

    template <class Token>
    auto async_acquire(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) {
                std::unique_lock lk(m_);
                auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
                if (!locked_) {
                    locked_ = true;
                    lk.unlock();
                    waiter->resume();
                    return;
                }
                waiters_.push_back(std::move(waiter));
            },
            token);
    }

    void unlock() {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lk(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            // Ownership passes straight to the next waiter.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->resume();
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;

  public:
    asio::awaitable<Guard> lock() {
        co_await async_acquire(asio::use_awaitable);
        co_return Guard(this);
    }

    // Takes the mutex when it is free; never waits.
    Guard try_lock() {
        std::lock_guard lk(m_);
        if (locked_) return Guard();
        locked_ = true;
        return Guard(this);
    }
};

// A value that is only reached through its asynchronous lock.
template <class T>
class AsyncGuarded {
  public:
    class Access {
      public:
        Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Gives the lock back early; the access must not be used afterwards.
        void release() { guard_.release(); }

      private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    AsyncGuarded() = default;
    explicit AsyncGuarded(T value) : value_(std::move(value)) {}

    asio::awaitable<Access> lock() {
        AsyncMutex::Guard guard = co_await mutex_.lock();
        co_return Access(std::move(guard), &value_);
    }

    // Before the runtime's tasks start (and in tests): the value without taking the lock.
    T& unguarded() { return value_; }

  private:
    AsyncMutex mutex_;
    T value_{};
};

// Runs `f` on the pool for blocking work and resumes the caller on its own executor with the
// result (or the exception `f` threw). `f` is taken by reference and stays the caller's: g++ 12
// destroys a class-type argument passed by value to a coroutine twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F&& f) {
    using R = std::invoke_result_t<F&>;
    using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<Result> result;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool, &f, &result, &failure](auto handler) {
            asio::post(pool, [&f, &result, &failure, handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        result.emplace(true);
                    } else {
                        result.emplace(f());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace wm
