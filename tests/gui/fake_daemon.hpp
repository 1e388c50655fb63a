#pragma once
// A stand-in daemon for the client and command tests: a Unix socket in a scratch directory and
// a thread that answers each connection with the next scripted bytes, recording the request.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.hpp"

namespace wm::gui::testing {

class ScratchDir {
  public:
    ScratchDir() {
        char t[] = "/tmp/wm-gui-XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct Answer {
    bool read_request = true;  // read one frame before answering
    std::string bytes;         // sent as they are, then the connection is closed
};

inline std::string frame(std::string_view body) {
    const auto prefix = encode_frame_length(static_cast<uint32_t>(body.size()));
    return std::string(prefix.begin(), prefix.end()) + std::string(body);
}

inline std::string announce(uint32_t length) {
    const auto prefix = encode_frame_length(length);
    return std::string(prefix.begin(), prefix.end());
}

// Listens at `path`; connections beyond the script get no answer.
class FakeDaemon {
  public:
    explicit FakeDaemon(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("fake daemon: bind " + path_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    void answer(Answer a) {
        std::lock_guard lk(m_);
        script_.push_back(std::move(a));
    }
    void reply(std::string_view body) { answer({true, frame(body)}); }

    // Request bodies received, one per connection (empty when the client sent nothing).
    std::vector<std::string> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }
    int connections() const { return connections_; }
    // Waits (a few seconds at most) until `n` connections have been handled.
    std::vector<std::string> requests_after(size_t n) const {
        for (int k = 0; k < 500; ++k) {
            {
                std::lock_guard lk(m_);
                if (requests_.size() >= n) return requests_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            Answer a{true, {}};
            {
                std::lock_guard lk(m_);
                if (!script_.empty()) {
                    a = std::move(script_.front());
                    script_.pop_front();
                }
            }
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
                requests_.push_back(body);
            }
            for (size_t sent = 0; sent < a.bytes.size();) {
                const ssize_t n =
                    ::send(c, a.bytes.data() + sent, a.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex m_;
    std::deque<Answer> script_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace wm::gui::testing
