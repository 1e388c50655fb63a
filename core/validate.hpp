#pragma once
// Whether a block's content is acceptable, and its canonical form: the name, each domain entry
// and each app matcher. Shared by the daemon and the desktop application; pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/checked.hpp"
#include "core/model.hpp"

namespace wm {

inline constexpr size_t kMaxBlockNameChars = 200;
inline constexpr size_t kMaxDomainsPerBlock = 5000;
inline constexpr size_t kMaxAppMatchersPerBlock = 500;
inline constexpr size_t kMaxHostnameBytes = 253;
inline constexpr size_t kMaxLabelBytes = 63;
// Leaves room for the "www." alias that the hosts region adds.
inline constexpr size_t kMaxHostnameBytesWithoutWww = 249;
inline constexpr size_t kMaxMatcherBytes = 4096;
inline constexpr size_t kMaxBasenameBytes = 255;
inline constexpr size_t kMinCmdlineChars = 3;
inline constexpr std::string_view kProductName = "wrenmoore";

enum class DomainError : uint8_t {
    Empty = 0,
    NonAscii = 1,
    TooLong = 2,
    EmptyLabel = 3,
    LabelTooLong = 4,
    InvalidCharacter = 5,
    HyphenAtLabelEdge = 6,
    NoDot = 7,
    IpAddress = 8,
    Wildcard = 9,
};

enum class AppMatcherError : uint8_t {
    Empty = 0,
    ControlCharacters = 1,
    TooLong = 2,
    NotAbsolute = 3,
    DotComponent = 4,
    Directory = 5,
    ContainsSlash = 6,
    PatternTooShort = 7,
    MatchesSelf = 8,
};

// The text the user sees for a refusal code.
std::string_view message(DomainError error);
std::string_view message(AppMatcherError error);

// Normalises the block's domains and apps in place; on a refusal returns its message and leaves
// the block exactly as it was.
std::optional<std::string> validate_block(Block& block);

// The canonical host name of one entry as the user typed it (scheme, path, port and one trailing
// dot dropped, lower-cased).
Checked<std::string, DomainError> normalize_domain(std::string_view entry);

// Plain host name syntax: ASCII labels of letters, digits and inner hyphens. Either case passes.
std::optional<DomainError> check_hostname_syntax(std::string_view text);

// The matcher with its text trimmed, or why it cannot be used.
Checked<AppMatcher, AppMatcherError> check_app_matcher(const AppMatcher& matcher);

// Case-insensitive (A to Z only) search for the product name.
bool contains_product_name(std::string_view text);

// True when a component is empty, "." or "..".
bool has_dot_component(std::span<const std::string_view> components);

// "{label} {text}: {message}" with the text as given, cut for display.
std::string app_matcher_error_message(const AppMatcher& matcher, AppMatcherError error);

}  // namespace wm
