#pragma once
// Brings the blocks of a freshly loaded state into canonical form. Nothing is refused and no
// block is deleted: entries that cannot be used are dropped, and every change or remaining
// problem becomes one note for the operator.

#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace wm {

inline constexpr std::string_view kSavedBlockLabel = "saved";
inline constexpr std::string_view kActiveBlockLabel = "active";

// Sanitises every saved block, then the block copy of every active entry. Returns the notes in
// the order they arose; running it again on its output changes nothing.
std::vector<std::string> sanitize_state(State& state);

void sanitize_block(std::string_view label, Block& block, std::vector<std::string>& notes);

}  // namespace wm
