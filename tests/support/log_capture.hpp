#pragma once
// The daemon's log lines, as written, while a LogCapture lives (one at a time). Lines may come
// from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/base/log.hpp"

namespace wm::support {

class LogCapture {
  public:
    // `filter` as WRENMOORE_LOG takes it.
    explicit LogCapture(std::string_view filter = "debug") {
        clear();
        log::configure(filter, false);
        log::set_sink_for_tests(&keep);
    }
    ~LogCapture() {
        log::set_sink_for_tests(nullptr);
        log::configure(std::nullopt, false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, final line break included.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex());
        return kept();
    }
    std::vector<std::string> lines_with(std::string_view text) const {
        std::lock_guard lock(mutex());
        std::vector<std::string> found;
        for (const std::string& line : kept())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    // The lines as "LEVEL message fields" (no time stamp, no target), only those of `target`
    // unless it is empty.
    std::vector<std::string> events(std::string_view target = {}) const {
        std::vector<std::string> out;
        for (std::string_view line : lines()) {
            // "<time> <level> <target>: <message...>", the level padded to five columns.
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            const size_t level_at = line.find_first_not_of(' ', line.find(' '));
            const size_t target_at = line.find(' ', level_at);
            const size_t message_at = line.find(": ", target_at);
            if (level_at == std::string_view::npos || target_at == std::string_view::npos ||
                message_at == std::string_view::npos)
                continue;
            if (!target.empty() && line.substr(target_at + 1, message_at - target_at - 1) != target)
                continue;
            out.push_back(std::string(line.substr(level_at, target_at - level_at)) + " " +
                          std::string(line.substr(message_at + 2)));
        }
        return out;
    }
    bool logged(std::string_view text) const { return !lines_with(text).empty(); }
    // Log lines are written after the effect a client sees: waits up to `limit` for `count`
    // lines with `text`, and gives those found.
    std::vector<std::string> await_lines_with(std::string_view text, size_t count,
                                              std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> found = lines_with(text);
        while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = lines_with(text);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex());
        kept().clear();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& kept() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void keep(std::string_view line) {
        std::lock_guard lock(mutex());
        kept().emplace_back(line);
    }
};

}  // namespace wm::support
