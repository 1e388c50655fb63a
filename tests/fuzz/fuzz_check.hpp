#pragma once
// What the fuzz targets assert beyond memory safety: a failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.

#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

namespace wm::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// Text written for another reader (the page, the preference file) is one strict JSON value.
inline void require_json(std::string_view text) {
    try {
        json::parse(text);
    } catch (const json::SyntaxError&) {
        std::abort();
    }
}

}  // namespace wm::fuzz
