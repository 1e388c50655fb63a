#pragma once
// The one JSON rendering of browser policy files: keys sorted by bytes at every depth, two-space
// indentation, a final line feed. Every comparison of policy content (unchanged file, restore
// test, seed hash) compares these bytes, so equal values must always render alike.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace wm {

// A copy with the members of every object sorted by key bytes; of duplicate keys the last one
// stays, as in any map-like reading of the document.
json::Value canonicalize_json(const json::Value& value);

// The canonical rendering of `value` (canonicalised first).
std::string canonical_json_bytes(const json::Value& value);

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Small helpers over the reader's tree. `find_member` finds the last member named `key`.
const json::Value* find_member(const json::Value& object, std::string_view key);
json::Value* find_member(json::Value& object, std::string_view key);
// Removes every member named `key` and returns the last one's value.
std::optional<json::Value> take_member(json::Value& object, std::string_view key);
// Replaces the members named `key` by one member holding `value`, or appends it.
void set_member(json::Value& object, std::string_view key, json::Value value);

json::Value json_object();
json::Value json_array();
json::Value json_bool(bool b);
json::Value json_string(std::string_view text);

}  // namespace wm
