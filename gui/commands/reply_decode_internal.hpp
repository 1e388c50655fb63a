#pragma once
// Helpers shared by the desktop application's readers of tagged values and records.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decode.hpp"

namespace wm::gui::detail {

using json::DecodeOptions;
using json::Value;

constexpr uint64_t bit(size_t k) {
    return uint64_t{1} << k;
}

inline std::string elements_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// "invalid length N, expected M elements in sequence": an array form with values left over.
[[noreturn]] inline void too_many_elements(const Value& at, size_t found, size_t expected) {
    json::fail(at, json::invalid_length_text(found, elements_text(expected) + " in sequence"));
}

// The values of an array form in declaration order: each is read first, then the length is
// judged, so a bad value is reported before a short or long array. `shape` names the record
// or variant for a short array ("struct Block", "struct variant AppMatcher::ExePath").
template <class OnField>
uint64_t read_array_form(const Value& whole, std::span<const Value* const> items,
                         size_t field_count, size_t required, std::string_view shape,
                         OnField&& on_field) {
    const size_t n = items.size();
    uint64_t seen = 0;
    for (size_t k = 0; k < std::min(n, field_count); ++k) {
        on_field(k, *items[k]);
        seen |= bit(k);
    }
    if (n < required)
        json::fail(whole, json::invalid_length_text(
                              n, std::string(shape) + " with " + elements_text(field_count)));
    if (n > field_count) too_many_elements(whole, n, field_count);
    return seen;
}

// The first of the leading `required` keys missing from `seen` is "missing field `k`".
inline void require_leading(const Value& at, uint64_t seen, std::span<const std::string_view> keys,
                            size_t required) {
    for (size_t k = 0; k < required; ++k)
        if (!(seen & bit(k))) json::fail(at, "missing field `" + std::string(keys[k]) + "`");
}

// A record from an object (known keys in document order, a known key twice refused, others
// skipped) or from the array of its values. Its first `required` keys must be present.
template <size_t N, class OnField>
uint64_t read_record(const Value& v, const std::array<std::string_view, N>& keys, size_t required,
                     std::string_view record, const DecodeOptions& opt, OnField&& on_field) {
    const std::string shape = "struct " + std::string(record);
    if (v.is_array()) {
        std::vector<const Value*> items;
        for (const Value& x : v.items)
            items.push_back(&x);
        return read_array_form(v, items, N, required, shape, on_field);
    }
    const uint64_t seen = json::walk_fields(v, keys, shape, opt, on_field);
    require_leading(v, seen, keys, required);
    return seen;
}

// A list: each element by `read`, in order; the first failure ends the whole list.
template <class T, class Read>
std::vector<T> read_list(const Value& v, const DecodeOptions& opt, Read&& read) {
    std::vector<T> out;
    for (const Value& x : json::expect_array(v, opt))
        out.push_back(read(x, opt));
    return out;
}

}  // namespace wm::gui::detail
