/*
 * Decides which events pass the filter and turns each into one line of text. Configuration comes
 * first: init_from_env reads the environment and configure parses the directives into the global
 * Config, replacing it whole. After that the logging macros ask enabled and, if it agrees, call
 * write, which builds the complete line in memory before sending it to the test sink or to
 * standard output. The field overloads render their values to strings beforehand, so write only
 * joins text.
 */
#include "daemon/base/log.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/text.hpp"

namespace wm::log {

namespace {

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

struct Config {
    std::vector<Directive> directives{{"", Level::Info}};
    bool colour = true;
};

// Read without a lock by enabled and write, so configure has to finish before other threads start
// logging.
Config g_config;
// Held for the whole output loop, so that a line needing several writes is not mixed with another
// thread's line.
std::mutex g_write_mutex;
std::atomic<void (*)(std::string_view)> g_sink{nullptr};

std::optional<Level> parse_level(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// A colon is accepted one at a time, which lets a path such as wrenmoored::ipc through; a space,
// dot or hyphen makes the target invalid.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Turns "info,wrenmoored::ipc=debug" into an Info directive for every target and a Debug one for
// wrenmoored::ipc. Blank items are skipped, but a single bad item rejects the whole list, as does
// a list with nothing in it.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = trim_white_space(text.substr(start, comma - start));
        // After the last item this is size + 1, which ends the loop: for "info" the end stands in
        // for a comma at 4 and start becomes 5.
        start = comma + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(item);
            if (!level) return std::nullopt;
            out.push_back({"", *level});
        } else {
            // Only the ends of the item were trimmed, so "ipc =debug" keeps a space in its target
            // and valid_target refuses it.
            std::string_view target = item.substr(0, eq);
            auto level = parse_level(item.substr(eq + 1));
            if (!level || !valid_target(target)) return std::nullopt;
            out.push_back({std::string(target), *level});
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            // The leading space pads the four-letter names to five, so that the targets line up.
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

std::string timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       ts.tv_nsec / 1000);
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    append_quoted(out, text, QuoteStyle::Log);
    return out;
}

Field field(std::string_view name, std::string_view text) {
    return {name, quote(text)};
}
Field field(std::string_view name, const std::string& text) {
    return {name, quote(text)};
}
// Needed for string literals: without this overload a pointer would convert to bool in preference
// to string_view, and the field would read "true".
Field field(std::string_view name, const char* text) {
    return {name, quote(text)};
}
Field field(std::string_view name, bool value) {
    return {name, value ? "true" : "false"};
}
Field field(std::string_view name, int value) {
    return {name, std::to_string(value)};
}
Field field(std::string_view name, long value) {
    return {name, std::to_string(value)};
}
Field field(std::string_view name, long long value) {
    return {name, std::to_string(value)};
}
Field field(std::string_view name, unsigned value) {
    return {name, std::to_string(value)};
}
Field field(std::string_view name, unsigned long value) {
    return {name, std::to_string(value)};
}
Field field(std::string_view name, unsigned long long value) {
    return {name, std::to_string(value)};
}
Field field(std::string_view name, const Error& error) {
    return {name, error.full()};
}
Field raw(std::string_view name, std::string value) {
    return {name, std::move(value)};
}

bool configure(std::optional<std::string_view> directives, bool colour) {
    // Starts at the Info default, which therefore stays in force when directives are absent or do
    // not parse; both cases return false.
    Config config;
    config.colour = colour;
    bool parsed = false;
    if (directives) {
        if (auto d = parse_directives(*directives)) {
            config.directives = std::move(*d);
            parsed = true;
        }
    }
    g_config = std::move(config);
    return parsed;
}

void init_from_env() {
    const char* no_colour = std::getenv("NO_COLOR");
    const bool colour = !(no_colour && *no_colour && is_valid_utf8(no_colour));
    const char* filter = std::getenv("WRENMOORE_LOG");
    std::optional<std::string_view> directives;
    if (filter && is_valid_utf8(filter)) directives = filter;
    configure(directives, colour);
}

bool enabled(Level level, std::string_view target) {
    // The most specific directive whose target is a prefix of the event's target decides.
    const Directive* best = nullptr;
    for (const auto& d : g_config.directives) {
        // The prefix is compared as plain text, not by path segment: "wrenmoored::ip" also covers
        // wrenmoored::ipc.
        if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
        // With equal lengths the later directive wins, so "info,debug" lets Debug through.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // A lower number is more severe: under Info (3), Warn (2) passes and Debug (4) does not.
    return best && level <= best->level;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    const bool colour = g_config.colour;
    std::string line;
    line.reserve(96 + message.size());
    if (colour) line += "\x1b[2m";
    line += timestamp();
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_text(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += "\x1b[2m";
    line += target;
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        if (colour) {
            line += "\x1b[3m";
            line += f.name;
            line += "\x1b[0m\x1b[2m=\x1b[0m";
        } else {
            line += f.name;
            line += '=';
        }
        line += f.value;
    }
    line += '\n';

    // The sink gets the finished line with its newline, and is called without the write mutex.
    if (auto sink = g_sink.load()) {
        sink(line);
        return;
    }
    std::lock_guard lock(g_write_mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        // Any failure but an interruption drops the rest of the line; the caller is not told.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

void set_sink_for_tests(void (*sink)(std::string_view line)) {
    g_sink.store(sink);
}

}  // namespace wm::log
