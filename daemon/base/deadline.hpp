#pragma once
// A time limit on one phase of a connection's life, for coroutines on the connection's strand.

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace wm {

// One time-limited phase of a connection, measured from a fixed start. The timer is armed only
// when the phase first has to wait, so a phase whose bytes are already there costs no timer.
// Operations awaited with `token()` are cancelled once the limit has passed; they complete with
// an error tuple instead of throwing. A cancellation can miss an operation that had already
// completed, so check `passed()` after each one. Used on the connection's strand only; disarmed
// when destroyed, so a timer that fired just as the phase ended cancels nothing later.
class Deadline {
  public:
    Deadline(asio::any_io_executor strand, std::chrono::steady_clock::time_point at)
        : strand_(std::move(strand)), at_(at) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        if (!state_) return;
        state_->armed = false;
        timer_->cancel();
    }

    auto token() {
        if (!state_) arm();
        return asio::bind_cancellation_slot(state_->signal.slot(),
                                            asio::experimental::as_tuple(asio::use_awaitable));
    }
    bool passed() const { return state_ && state_->passed; }

  private:
    struct State {
        asio::cancellation_signal signal;
        bool armed = true;
        bool passed = false;
    };

    void arm() {
        state_ = std::make_shared<State>();
        timer_.emplace(strand_, at_);
        timer_->async_wait([state = state_](std::error_code ec) {
            if (ec || !state->armed) return;
            state->passed = true;
            state->signal.emit(asio::cancellation_type::terminal);
        });
    }

    asio::any_io_executor strand_;
    std::chrono::steady_clock::time_point at_;
    std::shared_ptr<State> state_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace wm
