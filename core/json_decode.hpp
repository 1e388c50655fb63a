#pragma once
// The typed-decoding vocabulary over the strict reader's value tree. Every record reader is a
// short table on top of it, and every refusal comes out in one family of texts:
//   missing field `x`            duplicate field `x`
//   invalid type: {found}, expected {what}
//   invalid value: integer `-1`, expected u64
//   unknown variant `x`, expected one of `a`, `b`, `c`     (two names: expected `a` or `b`)
//   invalid length N, expected {what}

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace wm::json {

struct DecodeOptions {
    // A variant may be named by its position (an unsigned integer) instead of its name.
    bool numeric_tags = true;
    // A unit variant written as a one-key object may hold an empty object instead of null.
    bool empty_map_unit = true;
    // Error texts name no token of the input: request bodies can carry passwords, and their
    // reading errors go to the log.
    bool redact = false;
    // How the desktop application reads the daemon's replies and the page's arguments. Found
    // values take its forms: a number of no integer kind, integers beyond the 64-bit ranges
    // included, is "floating point" with the shortest double that reads back ("2.0", "1e20"),
    // and a string carries the escapes of debug_quoted. An array form's values are read before
    // its length is judged, and one with values left over is "invalid length N, expected K
    // elements in sequence".
    bool reply_mode = false;
};

// The desktop application's two readings: a parsed reply of the daemon, and values straight
// from the page's command arguments, where variant tags must be names and unit variants must
// hold null.
inline constexpr DecodeOptions reply_options{.reply_mode = true};
inline constexpr DecodeOptions argument_options{
    .numeric_tags = false, .empty_map_unit = false, .reply_mode = true};

// A decoding failure at `offset` (just past the value concerned), or with no position.
struct DecodeError {
    std::string message;
    size_t offset = 0;
    bool has_offset = true;
};

[[noreturn]] void fail(const Value& at, std::string message);
[[noreturn]] void fail_after_key(const Member& at, std::string message);

// What a value is, as refusals describe it: "integer `5`", "string \"x\"", "map", "null", ...
std::string describe(const Value& v, const DecodeOptions& opt);

// A double in its shortest round-trip digits: "2.0", "0.5", "1800.5", "1e20", "1.5e-7".
std::string shortest_double_text(double x);

[[noreturn]] void invalid_type(const Value& v, std::string_view expected, const DecodeOptions& opt);

uint64_t expect_u64(const Value& v, const DecodeOptions& opt);
uint32_t expect_u32(const Value& v, const DecodeOptions& opt);
uint16_t expect_u16(const Value& v, const DecodeOptions& opt);
uint8_t expect_u8(const Value& v, const DecodeOptions& opt);
int64_t expect_i64(const Value& v, const DecodeOptions& opt);
bool expect_bool(const Value& v, const DecodeOptions& opt);
std::string expect_string(const Value& v, const DecodeOptions& opt);
// null gives none.
std::optional<std::string> expect_opt_string(const Value& v, const DecodeOptions& opt);
std::optional<uint64_t> expect_opt_u64(const Value& v, const DecodeOptions& opt);
const std::vector<Value>& expect_array(const Value& v, const DecodeOptions& opt);

// "unknown variant `x`, expected one of `a`, `b`" (the redacted form leaves the found text out).
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names,
                                 const DecodeOptions& opt);

// ---- Records ------------------------------------------------------------------------------

// The key of an entry of a key table: the table may hold names or fields (json_fields.hpp).
inline std::string_view key_of(std::string_view key) {
    return key;
}

// Index of `text` among the keys of `keys`, or keys.size().
template <class Keys>
size_t index_of(const Keys& keys, std::string_view text) {
    for (size_t k = 0; k < keys.size(); ++k)
        if (key_of(keys[k]) == text) return k;
    return keys.size();
}

// Walks the members of an object in document order. For each member whose key is one of
// `keys` it calls on_field(index, value); a known key met twice is "duplicate field `k`";
// other keys are skipped. `expecting` describes the record for the type error of a non-object
// ("struct Block"). Returns the set of fields seen as a bit mask.
template <class Keys, class OnField>
uint64_t walk_fields(const Value& obj, const Keys& keys, std::string_view expecting,
                     const DecodeOptions& opt, OnField&& on_field) {
    if (!obj.is_object()) invalid_type(obj, expecting, opt);
    uint64_t seen = 0;
    for (const Member& m : obj.members) {
        const size_t k = index_of(keys, m.key);
        if (k == keys.size()) continue;
        if (seen & (uint64_t{1} << k))
            fail_after_key(m, "duplicate field `" + std::string(key_of(keys[k])) + "`");
        seen |= uint64_t{1} << k;
        on_field(k, m.value);
    }
    return seen;
}

// The array form of a record: `items` are the field values in declaration order. At least
// `min_len` and at most `names.size()` elements; otherwise "invalid length N, expected
// {expecting} with M elements". Calls on_field(index, value) for each element.
template <class Keys, class OnField>
void walk_array_fields(const Value& arr, const Keys& names, size_t min_len,
                       std::string_view expecting, OnField&& on_field);

std::string invalid_length_text(size_t found, std::string_view expecting);

// "1 element", "7 elements".
std::string elements_text(size_t n);

// The array form of a record or variant in reply mode: `items` (values, or pointers to them)
// are the values of its `field_count` fields in declaration order, the first `required` of them
// required. Each value present is read (on_field(index, value)) before the length is judged: a
// short array is "invalid length N, expected {shape} with K elements", a long one "invalid
// length N, expected K elements in sequence". Returns the set of fields given.
template <class Items, class OnField>
uint64_t walk_array_form(const Value& whole, const Items& items, size_t field_count,
                         size_t required, std::string_view shape, OnField&& on_field);

// A list: each element by read(element, opt), in order; the first failure ends the whole list.
template <class T, class Read>
std::vector<T> read_list(const Value& v, const DecodeOptions& opt, Read&& read);

// ---- Tagged and plain-text enumerations ---------------------------------------------------

// How a tagged value (an object holding "kind", or an array whose first element is the tag)
// splits: the variant's position (or `unknown` when the name is not known and the type has a
// fallback), and the entries left for the payload.
struct TagSplit {
    size_t index = 0;
    bool unknown = false;
    bool array_form = false;
    std::vector<const Member*> members;  // object form: every member but the tag
    std::vector<const Value*> items;     // array form: the elements after the tag
};

// Reads a variant tag: a name, or (where numeric tags are allowed) the variant's position;
// `unknown` is set where the fallback was taken.
size_t read_tag(const Value& tag, std::span<const std::string_view> names, bool fallback,
                bool& unknown, const DecodeOptions& opt);

// `type_name` is the enumeration's name for the "internally tagged enum X" type error;
// `fallback` says whether unknown names (and indices past the table) decode as `unknown`
// instead of failing.
TagSplit split_kind_tag(const Value& v, std::string_view tag_key,
                        std::span<const std::string_view> names, std::string_view type_name,
                        bool fallback, const DecodeOptions& opt);

// Reads the payload of a tagged variant: `keys` in array order. For the object form, on_key is
// called for each member named by one of `keys` (duplicates refused, other members skipped);
// for the array form, for each element in turn (in reply mode as walk_array_form reads it).
// Returns the set seen. `variant_name` names the variant for the array form's length error
// ("struct variant AllowancePolicy::PerDay").
template <class Keys, class OnKey>
uint64_t walk_payload(const Value& whole, const TagSplit& split, const Keys& keys,
                      std::string_view variant_name, size_t required_count,
                      const DecodeOptions& opt, OnKey&& on_key);

// A plain-text enumeration: a string naming the variant, or an object with exactly one key
// naming it whose value is null (or, outside argument mode, an empty object). Returns the
// position, or names.size() for an unknown name when `fallback` is set.
size_t decode_plain_enum(const Value& v, std::span<const std::string_view> names, bool fallback,
                         const DecodeOptions& opt);

// ---- Documents ----------------------------------------------------------------------------

// Parses `text` and decodes it with `reader`; every failure becomes a wm::Error whose message is
// the reader's text with " at line L column C".
template <class Reader>
auto decode_document(std::string_view text, Reader&& reader) -> decltype(reader(Value{}));

// The positioned message of a failure, for callers that catch the failures themselves.
std::string positioned(std::string_view text, const DecodeError& e);

}  // namespace wm::json

#include "core/json_decode_impl.hpp"
