#pragma once
// The host name of the maker's site, a build setting (the CMake cache variable WM_SITE): the
// release feed, the links that open_url opens, and the texts that name the site.

#include <cstddef>
#include <string>
#include <string_view>

namespace wm::gui {

inline constexpr std::string_view kMakerSite = WM_SITE_HOST;

inline constexpr size_t kMaxUrlBytes = 2048;

// A link the application may open or show as one: at most 2048 bytes, each from 33 to 126 (no
// blanks, no control bytes), beginning with https://{site}/ or https://www.{site}/.
inline bool is_site_link(std::string_view url, std::string_view site = kMakerSite) {
    if (url.size() > kMaxUrlBytes) return false;
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 33 || c > 126) return false;
    }
    const std::string plain = "https://" + std::string(site) + "/";
    const std::string www = "https://www." + std::string(site) + "/";
    return url.starts_with(plain) || url.starts_with(www);
}

}  // namespace wm::gui
