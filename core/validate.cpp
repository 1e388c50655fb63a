/*
 * Checks a block as a user entered it and rewrites it in normal form. `validate_block` passes each
 * domain to `normalize_domain` and each app matcher to `check_app_matcher`; these return either
 * the normalized value or an error code, which `message` turns into text. Checks run in a fixed
 * order and stop at the first fault, so the order decides which message the user sees. Later steps
 * also rely on earlier ones, for instance on text being non-empty. The block's lists are replaced
 * only after everything has passed.
 */
#include "core/validate.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"

namespace wm {

namespace {

// Indexed by the numeric value of `DomainError`, so the order must match the enumerators. The
// limits 253 and 63 are spelled out here and have to be changed together with the constants that
// the checks use.
constexpr std::array<std::string_view, 10> kDomainErrorMessages{
    "hostname is empty",
    "international domain names must be entered in punycode (xn--…) form",
    "hostname is too long (max 253 characters including its www. alias)",
    "hostname has an empty label (two dots in a row, or a leading dot)",
    "a hostname label is too long (max 63 characters between dots)",
    "hostname contains an invalid character — only letters, digits, dots and hyphens, one "
    "hostname per entry",
    "a hostname label cannot start or end with a hyphen",
    "enter a full hostname with a dot, e.g. reddit.com",
    "IP addresses cannot be blocked — enter a hostname, e.g. reddit.com",
    "wildcards are not supported — reddit.com also blocks www.reddit.com; list other subdomains "
    "explicitly",
};

// Indexed by `AppMatcherError` in the same way. The texts have no subject because
// `app_matcher_error_message` puts the matcher's label and text in front of them.
constexpr std::array<std::string_view, 9> kAppMatcherErrorMessages{
    "must not be empty",
    "cannot contain control characters",
    "is too long",
    "must be absolute (start with /), e.g. /usr/bin/steam",
    "cannot contain ., .. or empty (//) components — use the resolved path",
    "must name a file, not a directory",
    "cannot contain / — use an exe path for a full path",
    "must be at least 3 characters — a shorter pattern would match nearly every process",
    "would match Wrenmoore itself, which cannot block itself",
};

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Keeps empty parts and returns at least one: "a..b" gives "a", "" and "b". The checks for empty
// labels and for `//` in paths depend on that. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Needs non-empty text, which `check_app_matcher` ensures. A lone "/" is reported as a directory,
// and because a trailing slash is refused before the split, the last component is a real file name
// unless it is a dot component.
std::optional<AppMatcherError> check_exe_path(std::string_view path) {
    if (path.front() != '/') return AppMatcherError::NotAbsolute;
    if (path.back() == '/') return AppMatcherError::Directory;
    const auto components = split(path.substr(1), '/');
    if (has_dot_component(components)) return AppMatcherError::DotComponent;
    // Only the file name: a tool installed under a directory of ours may still be blocked.
    if (contains_product_name(components.back())) return AppMatcherError::MatchesSelf;
    return std::nullopt;
}

std::optional<AppMatcherError> check_basename(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return AppMatcherError::ContainsSlash;
    if (name.size() > kMaxBasenameBytes) return AppMatcherError::TooLong;
    if (contains_product_name(name)) return AppMatcherError::MatchesSelf;
    return std::nullopt;
}

std::optional<AppMatcherError> check_cmdline(std::string_view pattern) {
    // Counted in characters, not bytes, so a single accented letter does not pass as two. The
    // minimum also appears as a number in the message table.
    if (count_scalars(pattern) < kMinCmdlineChars) return AppMatcherError::PatternTooShort;
    if (contains_product_name(pattern)) return AppMatcherError::MatchesSelf;
    return std::nullopt;
}

}  // namespace

std::string_view message(DomainError error) {
    return kDomainErrorMessages[static_cast<size_t>(error)];
}

std::string_view message(AppMatcherError error) {
    return kAppMatcherErrorMessages[static_cast<size_t>(error)];
}

// Expects no trailing dot and accepts a name with a single label; `normalize_domain` removes the
// one and refuses the other.
std::optional<DomainError> check_hostname_syntax(std::string_view text) {
    if (text.empty()) return DomainError::Empty;
    // Non-ASCII is reported before any other fault so the user learns about punycode first.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return DomainError::NonAscii;
    if (text.size() > kMaxHostnameBytes) return DomainError::TooLong;
    for (std::string_view label : split(text, '.')) {
        if (label.empty()) return DomainError::EmptyLabel;
        if (label.size() > kMaxLabelBytes) return DomainError::LabelTooLong;
        // `front` and `back` are valid only because an empty label has already returned.
        if (label.front() == '-' || label.back() == '-') return DomainError::HyphenAtLabelEdge;
        if (!std::all_of(label.begin(), label.end(), is_label_char))
            return DomainError::InvalidCharacter;
    }
    return std::nullopt;
}

Checked<std::string, DomainError> normalize_domain(std::string_view entry) {
    std::string_view text = trim_white_space(entry);

    if (starts_with_ignoring_case(text, "http://"))
        text.remove_prefix(7);
    else if (starts_with_ignoring_case(text, "https://"))
        text.remove_prefix(8);

    // Has to come before the port is looked for, since a path or query may contain colons of its
    // own.
    text = text.substr(0, text.find_first_of("#/?"));

    if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = text.substr(colon + 1);
        // Only a colon followed by digits alone is taken for a port. "example.com:" keeps its
        // colon and is refused later as an invalid character.
        if (!port.empty() && std::all_of(port.begin(), port.end(), is_ascii_digit))
            text = text.substr(0, colon);
    }

    if (text.empty()) return DomainError::Empty;
    // One trailing dot is accepted and dropped. A lone "." is then empty, hence the second test,
    // while "example.com.." still ends in a dot and fails with an empty label.
    if (text.back() == '.') text.remove_suffix(1);
    if (text.empty()) return DomainError::Empty;

    // Tested ahead of the general syntax, which would report the asterisk only as an invalid
    // character.
    if (text.find('*') != std::string_view::npos) return DomainError::Wildcard;
    if (auto error = check_hostname_syntax(text)) return *error;

    std::string host = ascii_lower(text);
    if (host.size() > kMaxHostnameBytesWithoutWww && !host.starts_with("www."))
        return DomainError::TooLong;

    size_t last_dot = host.rfind('.');
    if (last_dot == std::string::npos) return DomainError::NoDot;
    // Syntax passed, so the last label is non-empty: all digits means a numeric address.
    std::string_view last_label = std::string_view(host).substr(last_dot + 1);
    if (std::all_of(last_label.begin(), last_label.end(), is_ascii_digit))
        return DomainError::IpAddress;
    return host;
}

// The argument is left alone; the returned copy holds the trimmed text, and the limits are
// measured on that. Emptiness is tested first because `check_exe_path` reads the first and last
// character.
Checked<AppMatcher, AppMatcherError> check_app_matcher(const AppMatcher& matcher) {
    std::string_view text = trim_white_space(matcher.text);
    if (text.empty()) return AppMatcherError::Empty;
    if (contains_control(text)) return AppMatcherError::ControlCharacters;
    if (text.size() > kMaxMatcherBytes) return AppMatcherError::TooLong;

    std::optional<AppMatcherError> error;
    switch (matcher.kind) {
        case MatcherKind::ExePath:
            error = check_exe_path(text);
            break;
        case MatcherKind::Basename:
            error = check_basename(text);
            break;
        case MatcherKind::Cmdline:
            error = check_cmdline(text);
            break;
    }
    if (error) return *error;
    return AppMatcher{matcher.kind, std::string(text)};
}

// The match can start anywhere and ignores ASCII case, so a longer name that merely contains the
// product name is found as well.
bool contains_product_name(std::string_view text) {
    if (text.size() < kProductName.size()) return false;
    for (size_t i = 0; i + kProductName.size() <= text.size(); ++i)
        if (ascii_iequals(text.substr(i, kProductName.size()), kProductName)) return true;
    return false;
}

// Compares whole components: ".config" and "..." are accepted, while "." and ".." are not.
bool has_dot_component(std::span<const std::string_view> components) {
    return std::any_of(components.begin(), components.end(),
                       [](std::string_view c) { return c.empty() || c == "." || c == ".."; });
}

std::string app_matcher_error_message(const AppMatcher& matcher, AppMatcherError error) {
    std::string out(display_label(matcher.kind));
    out += ' ';
    out += truncate_for_display(matcher.text);
    out += ": ";
    out += message(error);
    return out;
}

// An empty result means success, and any text is the message to show. The name is only checked,
// not rewritten: trimming serves just to detect a blank one.
std::optional<std::string> validate_block(Block& block) {
    if (trim_white_space(block.name).empty()) return "name is required";
    if (contains_control(block.name)) return "name cannot contain control characters";
    if (count_scalars(block.name) > kMaxBlockNameChars)
        return "name is too long (max " + std::to_string(kMaxBlockNameChars) + " characters)";

    // The limit applies to the entries as given, before duplicates are merged.
    if (block.domains.size() > kMaxDomainsPerBlock)
        return "a block can hold at most " + std::to_string(kMaxDomainsPerBlock) + " domains";
    std::vector<std::string> domains;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : block.domains) {
        auto host = normalize_domain(entry);
        if (!host)
            return "domain " + truncate_for_display(entry) + ": " +
                   std::string(message(host.error()));
        if (seen.insert(host.value()).second) domains.push_back(std::move(host).value());
    }

    if (block.apps.size() > kMaxAppMatchersPerBlock)
        return "a block can hold at most " + std::to_string(kMaxAppMatchersPerBlock) +
               " app matchers";
    std::vector<AppMatcher> apps;
    for (const AppMatcher& matcher : block.apps) {
        auto checked = check_app_matcher(matcher);
        if (!checked) return app_matcher_error_message(matcher, checked.error());
        // Duplicates are looked for after trimming, and the first one keeps its place. The search
        // is linear, which the limit on matchers keeps short.
        if (std::find(apps.begin(), apps.end(), checked.value()) == apps.end())
            apps.push_back(std::move(checked).value());
    }

    // Each accepted entry leaves at least one element behind, so this is reached only when both
    // lists were empty from the start.
    if (domains.empty() && apps.empty()) return "a block needs at least one domain or app to block";
    block.domains = std::move(domains);
    block.apps = std::move(apps);
    return std::nullopt;
}

}  // namespace wm
