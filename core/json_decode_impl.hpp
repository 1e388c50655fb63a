/*
 * Walks parsed JSON values against a table of keys and hands each recognised field to a callback
 * as its table index and value. Object and array forms share that index, so one callback serves
 * both. The walkers that return a mask set bit k for field k, which lets the caller look for
 * missing required fields afterwards. decode_document is the outer layer: it parses the text, runs
 * a reader on the tree and rethrows syntax and decode errors as Error.
 */
#pragma once
// Template definitions of json_decode.hpp.

#include "core/error.hpp"

namespace wm::json {

template <class Keys, class OnField>
void walk_array_fields(const Value& arr, const Keys& names, size_t min_len,
                       std::string_view expecting, OnField&& on_field) {
    const size_t n = arr.items.size();
    // The length is judged before any element is read, so a wrong length is reported ahead of a
    // bad value.
    if (n < min_len || n > names.size()) fail(arr, invalid_length_text(n, expecting));
    for (size_t k = 0; k < n; ++k)
        on_field(k, arr.items[k]);
}

namespace detail {
// Lets walk_array_form take a list of values or a list of pointers to them.
inline const Value& item_value(const Value& v) {
    return v;
}
inline const Value& item_value(const Value* v) {
    return *v;
}
}  // namespace detail

// Reads values first and judges the length afterwards, so a bad element is reported ahead of a
// wrong length. With field_count 3 and five elements, the first three reach on_field, then the
// call fails with length 5.
template <class Items, class OnField>
uint64_t walk_array_form(const Value& whole, const Items& items, size_t field_count,
                         size_t required, std::string_view shape, OnField&& on_field) {
    const size_t n = items.size();
    uint64_t seen = 0;
    for (size_t k = 0; k < n && k < field_count; ++k) {
        on_field(k, detail::item_value(items[k]));
        seen |= uint64_t{1} << k;
    }
    if (n < required)
        fail(whole,
             invalid_length_text(n, std::string(shape) + " with " + elements_text(field_count)));
    if (n > field_count)
        fail(whole, invalid_length_text(n, elements_text(field_count) + " in sequence"));
    return seen;
}

template <class T, class Read>
std::vector<T> read_list(const Value& v, const DecodeOptions& opt, Read&& read) {
    const std::vector<Value>& items = expect_array(v, opt);
    std::vector<T> out;
    out.reserve(items.size());
    for (const Value& x : items)
        out.push_back(read(x, opt));
    return out;
}

template <class Keys, class OnKey>
uint64_t walk_payload(const Value& whole, const TagSplit& split, const Keys& keys,
                      std::string_view variant_name, size_t required_count,
                      const DecodeOptions& opt, OnKey&& on_key) {
    if (split.array_form && opt.reply_mode)
        return walk_array_form(whole, split.items, keys.size(), required_count, variant_name,
                               on_key);
    uint64_t seen = 0;
    if (split.array_form) {
        const size_t n = split.items.size();
        // Outside reply mode the length is checked before any payload value is read.
        if (n > keys.size())
            fail(whole, invalid_length_text(n, elements_text(keys.size()) + " in sequence"));
        if (n < required_count)
            fail(whole, invalid_length_text(
                            n, std::string(variant_name) + " with " + elements_text(keys.size())));
        for (size_t k = 0; k < n; ++k) {
            seen |= uint64_t{1} << k;
            on_key(k, *split.items[k]);
        }
        return seen;
    }
    for (const Member* m : split.members) {
        const size_t k = index_of(keys, m->key);
        // Keys not in the table are skipped, even when repeated.
        if (k == keys.size()) continue;
        // Checked before the value is read, so a repeat never overwrites the first. One bit per
        // key limits a table to 64 keys.
        if (seen & (uint64_t{1} << k))
            fail_after_key(*m, "duplicate field `" + std::string(key_of(keys[k])) + "`");
        seen |= uint64_t{1} << k;
        on_key(k, m->value);
    }
    return seen;
}

// Both kinds of error carry a place in the input, so text must be the same text that was parsed.
template <class Reader>
auto decode_document(std::string_view text, Reader&& reader) -> decltype(reader(Value{})) {
    Value root;
    try {
        root = parse(text);
    } catch (const SyntaxError& e) {
        throw Error(e.message + position_suffix(text, e.offset));
    }
    try {
        return reader(root);
    } catch (const DecodeError& e) {
        throw Error(positioned(text, e));
    }
}

}  // namespace wm::json
