#pragma once
// The daemon's event log: one line per event on standard output,
//   2026-12-16T04:00:47.123456Z  INFO wrenmoored::ipc: listening path="/run/wrenmoore/sock"
// filtered per target by WRENMOORE_LOG ("info" when unset or unparsable), coloured unless
// NO_COLOR is set to a non-empty value.
//
// Use the macros: they render the fields only when the event passes the filter.
//   WM_INFO("wrenmoored::ipc", "listening", log::field("path", path));

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace wm::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

// One named field, its value already rendered.
struct Field {
    std::string_view name;
    std::string value;
};

// Text values are quoted with escapes, so client text cannot forge a log line.
Field field(std::string_view name, std::string_view text);
Field field(std::string_view name, const std::string& text);
Field field(std::string_view name, const char* text);
Field field(std::string_view name, bool value);
Field field(std::string_view name, int value);
Field field(std::string_view name, long value);
Field field(std::string_view name, long long value);
Field field(std::string_view name, unsigned value);
Field field(std::string_view name, unsigned long value);
Field field(std::string_view name, unsigned long long value);
// An error in its full form, causes included.
Field field(std::string_view name, const Error& error);
// A value written as it stands, unquoted (enumerator names such as Package).
Field raw(std::string_view name, std::string value);

// The quoted, escaped form of a text (control characters never appear raw).
std::string quote(std::string_view text);

// Reads WRENMOORE_LOG and NO_COLOR and installs the process-wide logger.
void init_from_env();
// For tests: set the filter directives and colour explicitly. Returns false when `directives`
// does not parse (the filter then is "info").
bool configure(std::optional<std::string_view> directives, bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Where lines go; standard output unless a test captures them.
void set_sink_for_tests(void (*sink)(std::string_view line));

}  // namespace wm::log

#define WM_LOG_AT(level, target, message, ...)                       \
    do {                                                             \
        if (::wm::log::enabled(level, target))                       \
            ::wm::log::write(level, target, message, {__VA_ARGS__}); \
    } while (0)

#define WM_ERROR(target, message, ...) \
    WM_LOG_AT(::wm::log::Level::Error, target, message, __VA_ARGS__)
#define WM_WARN(target, message, ...) \
    WM_LOG_AT(::wm::log::Level::Warn, target, message, __VA_ARGS__)
#define WM_INFO(target, message, ...) \
    WM_LOG_AT(::wm::log::Level::Info, target, message, __VA_ARGS__)
#define WM_DEBUG(target, message, ...) \
    WM_LOG_AT(::wm::log::Level::Debug, target, message, __VA_ARGS__)
