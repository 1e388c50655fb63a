#pragma once
// The host name of the maker's site, a build setting (the CMake cache variable WM_SITE): the
// release feed, the links that open_url opens, and the texts that name the site.

#include <string_view>

namespace wm::gui {

inline constexpr std::string_view kMakerSite = WM_SITE_HOST;

}  // namespace wm::gui
