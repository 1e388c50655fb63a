#pragma once
// One fetch of the release feed over HTTPS and its strict reading. The certificate is checked
// against a built-in set of root authorities (never the system's store).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace wm::gui {

// The host name of the maker's site.
inline constexpr std::string_view kSiteHost = WM_SITE_HOST;
inline constexpr long kFetchTimeoutSecs = 10;
inline constexpr size_t kFeedMaxBytes = 65536;

struct FeedRelease {
    std::string version;  // canonical form
    std::optional<std::string> published;
    std::optional<std::string> notes_url;
    bool operator==(const FeedRelease&) const = default;
};

struct FetchError {
    enum class Kind { NoInfo, Tls, Other, Network };
    Kind kind = Kind::Other;
    long status = 0;   // NoInfo
    std::string text;  // the others
    bool operator==(const FetchError&) const = default;

    // The `check_error` text (NoInfo, Tls, Other) or the `retry_status` text (Network), before
    // any truncation of the whole.
    std::string message() const;
};

using FetchResult = std::variant<FeedRelease, FetchError>;

struct FetchRequest {
    std::string url;
    std::string user_agent;
    // PEM roots to trust; the built-in set unless a caller names others.
    std::string_view ca_pem;
};

// The built-in root authorities, embedded at build time.
std::string_view builtin_root_certificates();

FetchResult fetch_release_feed(const FetchRequest& request);

// A failure of the HTTPS client (its error code, the system error behind it, its description)
// as the release check records it.
FetchError http_error_text(int client_code, long os_errno, const std::string& description);

// Reads a feed body (status 200 already checked).
FetchResult read_release_feed(std::string_view body);

// The member's string value trimmed at both ends; none when missing, not a string, or blank.
// The last of duplicate members counts.
std::optional<std::string> json_str_field(const json::Value& object, std::string_view key);

// A release-notes link the view may offer: printable ASCII, no blanks, on the maker's site.
bool notes_url_allowed(std::string_view url);

}  // namespace wm::gui
