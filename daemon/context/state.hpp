#pragma once
// The state store: the daemon's State in "/var/lib/wrenmoore/state.json" as a 32-byte
// HMAC-SHA-256 tag followed by the indented JSON body. The layout of older versions (the body
// alone, with the raw tag in "state.json.mac") is still read, and turned into the current one by
// the first save.

#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/model.hpp"

namespace wm {

inline constexpr std::string_view kStateDir = "/var/lib/wrenmoore";

// The message of the error (kind UnparseableState) for an authentic file whose body this build
// cannot read.
inline constexpr std::string_view kUnparseableStateMessage =
    "state.json passed HMAC verification but its body could not be parsed";

std::array<unsigned char, 32> state_hmac(std::string_view message, std::string_view key);
// Constant-time; false at once for a claimed tag that is not 32 bytes long.
bool verify_state_hmac(std::string_view message, std::string_view key, std::string_view tag);

// Reads the state. Throws: "reading state.json" over the OS error; "state.json failed HMAC
// verification (new and legacy formats)"; the UnparseableState error over the JSON read error
// (under "parsing legacy state.json" for the older layout). Writes nothing. Older break ledger
// entries come back as break records.
State load_state(std::string_view key);
State load_state_from(const std::string& dir, std::string_view key);

// Writes the state atomically (temporary file, fsync, rename, mode 0600, best-effort directory
// fsync, removal of a legacy tag file). Throws the OS error with no added context.
void save_state(const State& state, std::string_view key);
void save_state_to(const std::string& dir, const State& state, std::string_view key);

bool error_is_not_found(const Error& e);
bool error_is_unparseable_state(const Error& e);

}  // namespace wm
