#pragma once
// The embedded web front end: the page shell, its script and its stylesheet, stored
// Brotli-compressed in the program and keyed by the path they are served under; and the other
// files built into the program (the window icon, the release check's root authorities).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wm::gui {

struct EmbeddedAsset {
    const char* key;  // "/index.html", "/assets/index-{hash}.js", ...
    const char* content_type;
    const unsigned char* data;  // compressed
    size_t size;
    size_t original_size;
};

std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset* find_asset(std::string_view key);

// The file as served; none when the stored bytes do not decompress to the recorded size.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// icons/32x32.png, the default window icon and the tray image.
std::span<const unsigned char> window_icon_png();

}  // namespace wm::gui
