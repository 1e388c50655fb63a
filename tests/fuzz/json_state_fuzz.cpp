// Feeds arbitrary bytes to the strict reader and the state reader. Whatever reads must write
// back to a text that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/model_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        wm::json::parse(text);
    } catch (const wm::json::SyntaxError&) {
    }
    wm::State state;
    try {
        state = wm::deserialize_state(text);
    } catch (const wm::Error&) {
        return 0;
    }
    const std::string written = wm::serialize_state_pretty(state);
    if (!(wm::deserialize_state(written) == state)) std::abort();
    return 0;
}
