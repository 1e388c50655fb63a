#pragma once
// A stand-in daemon for the client and command tests: a Unix socket in a scratch directory that
// answers each connection, on a thread of its own, with the next scripted bytes, and records
// the request it read. An answer can be held back until the test releases it.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.hpp"
#include "support/scratch_dir.hpp"

namespace wm::gui::testing {

using namespace std::chrono_literals;

struct ScratchDir : support::ScratchDir {
    ScratchDir() : support::ScratchDir("wm-gui") {}
};

// Holds an answer back until released.
class Gate {
  public:
    void release() {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, 60s, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Answer {
    bool read_request = true;          // read one frame before answering
    std::string bytes;                 // sent as they are, then the connection is closed
    std::shared_ptr<Gate> gate;        // when set, the bytes wait for its release
    std::shared_ptr<Gate> close_gate;  // when set, the close waits for its release
};

inline std::string announce(uint32_t length) {
    const auto prefix = encode_frame_length(length);
    return std::string(prefix.begin(), prefix.end());
}

inline std::string frame(std::string_view body) {
    return announce(static_cast<uint32_t>(body.size())) + std::string(body);
}

// Polls `done` until it holds or a generous deadline passes.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Listens at `path`; connections beyond the script are read and closed without an answer.
class FakeDaemon {
  public:
    explicit FakeDaemon(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0)
            throw std::runtime_error("fake daemon: bind " + path_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> handlers;
        {
            std::lock_guard lk(m_);
            handlers.swap(handlers_);
        }
        for (std::thread& t : handlers)
            t.join();
        ::close(fd_);
    }

    void answer(Answer a) {
        std::lock_guard lk(m_);
        script_.push_back(std::move(a));
    }
    void reply(std::string_view body) { answer({true, frame(body), nullptr, nullptr}); }
    // A reply that waits for the returned gate.
    std::shared_ptr<Gate> held_reply(std::string_view body) {
        auto gate = std::make_shared<Gate>();
        answer({true, frame(body), gate, nullptr});
        return gate;
    }

    int connections() const { return connections_; }
    // Request bodies, in the order the connections came (empty for a connection that sent none).
    std::vector<std::string> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }
    // The requests once `n` connections have been read.
    std::vector<std::string> requests_after(size_t n) const {
        eventually([&] { return read_count_ >= n; });
        return requests();
    }

  private:
    static bool read_exact(int fd, std::string& out, size_t n) {
        const size_t start = out.size();
        out.resize(start + n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd, out.data() + start + got, n - got);
            if (r <= 0) {
                out.resize(start + got);
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Answer a{true, {}, nullptr, nullptr};
            size_t index;
            {
                std::lock_guard lk(m_);
                index = requests_.size();
                requests_.emplace_back();
                if (!script_.empty()) {
                    a = std::move(script_.front());
                    script_.pop_front();
                }
                ++connections_;
                handlers_.emplace_back([this, c, index, a = std::move(a)] { serve(c, index, a); });
            }
        }
    }

    void serve(int c, size_t index, const Answer& a) {
        std::string body;
        if (a.read_request) {
            std::string header;
            if (read_exact(c, header, 4))
                read_exact(
                    c, body,
                    decode_frame_length(reinterpret_cast<const unsigned char*>(header.data())));
        }
        {
            std::lock_guard lk(m_);
            requests_[index] = body;
        }
        ++read_count_;
        if (a.gate) a.gate->wait();
        for (size_t sent = 0; sent < a.bytes.size();) {
            const ssize_t n = ::send(c, a.bytes.data() + sent, a.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (a.close_gate) a.close_gate->wait();
        ::close(c);
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<size_t> read_count_{0};
    mutable std::mutex m_;
    std::deque<Answer> script_;
    std::vector<std::string> requests_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

}  // namespace wm::gui::testing
