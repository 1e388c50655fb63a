#pragma once
// Helpers shared by the desktop application's readers of tagged values and records.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decode.hpp"

namespace wm::gui::detail {

using json::DecodeOptions;
using json::Value;

// The first of the leading `required` keys missing from `seen` is "missing field `k`".
inline void require_leading(const Value& at, uint64_t seen, std::span<const std::string_view> keys,
                            size_t required) {
    for (size_t k = 0; k < required; ++k)
        if (!(seen & (uint64_t{1} << k)))
            json::fail(at, "missing field `" + std::string(keys[k]) + "`");
}

// A record from an object (known keys in document order, a known key twice refused, others
// skipped) or from the array of its values. Its first `required` keys must be present. `shape`
// is the record's description ("struct Block").
template <size_t N, class OnField>
void read_record(const Value& v, const std::array<std::string_view, N>& keys, size_t required,
                 std::string_view shape, const DecodeOptions& opt, OnField&& on_field) {
    if (v.is_array()) {
        std::vector<const Value*> items;
        items.reserve(v.items.size());
        for (const Value& x : v.items)
            items.push_back(&x);
        json::walk_array_form(v, items, N, required, shape, on_field);
        return;
    }
    const uint64_t seen = json::walk_fields(v, keys, shape, opt, on_field);
    require_leading(v, seen, keys, required);
}

// A list: each element by `read`, in order; the first failure ends the whole list.
template <class T, class Read>
std::vector<T> read_list(const Value& v, const DecodeOptions& opt, Read&& read) {
    std::vector<T> out;
    const std::vector<Value>& items = json::expect_array(v, opt);
    out.reserve(items.size());
    for (const Value& x : items)
        out.push_back(read(x, opt));
    return out;
}

}  // namespace wm::gui::detail
