/*
 * Looks up embedded files by their exact path, unpacks them with Brotli, and exposes the window
 * icon's bytes.
 */
#include "gui/shell/assets.hpp"

#include <brotli/decode.h>

namespace wm::gui {

namespace embedded {
extern const unsigned char window_icon[];
extern const size_t window_icon_size;
}  // namespace embedded

const EmbeddedAsset* find_asset(std::string_view key) {
    for (const EmbeddedAsset& a : embedded_assets())
        if (key == a.key) return &a;
    return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    // On input this is the room in the buffer, on return the number of bytes written. Output
    // longer than recorded fails in the decoder; shorter output is caught by the comparison below.
    size_t size = out.size();
    BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                                    reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) return std::nullopt;
    return out;
}

std::span<const unsigned char> window_icon_png() {
    return {embedded::window_icon, embedded::window_icon_size};
}

}  // namespace wm::gui
