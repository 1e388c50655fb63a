/*
 * Turns values of the parsed JSON tree into typed C++ values, or refuses them by throwing a
 * DecodeError. The scalar readers check the kind and range of one value, while the tag and
 * enumeration readers match names against a table and may fall back to its last entry. A refusal's
 * text is built from describe() and thrown through fail() or fail_after_key(), which record a byte
 * offset. positioned() later turns that offset into a line and column, so it needs the same text
 * the value was parsed from. Nothing is kept between calls: DecodeOptions, passed down each time,
 * selects the wording and the accepted forms.
 */
#include "core/json_decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace wm::json {

void fail(const Value& at, std::string message) {
    throw DecodeError{std::move(message), at.end, true};
}

// Points at the key rather than the value, so a repeated field is reported where its second key
// ends.
void fail_after_key(const Member& at, std::string message) {
    throw DecodeError{std::move(message), at.key_end, true};
}

std::string describe(const Value& v, const DecodeOptions& opt) {
    switch (v.type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            if (opt.redact) return "boolean";
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Type::Unsigned:
        case Type::Negative:
            if (opt.redact) return "integer";
            return "integer `" + v.text + "`";
        case Type::Float:
            // Must come before the big_integer test: reply mode shows 100000000000000000000 as
            // floating point `1e20`, the plain mode as an integer with its source digits.
            if (opt.reply_mode && !opt.redact)
                return "floating point `" + shortest_double_text(v.f) + "`";
            if (v.big_integer) return opt.redact ? "integer" : "integer `" + v.text + "`";
            return opt.redact ? "floating point" : "floating point `" + v.text + "`";
        case Type::String: {
            if (opt.redact) return "string";
            if (opt.reply_mode) return "string " + debug_quoted(v.text);
            std::string out = "string \"";
            // Only quotes and backslashes are escaped here; control characters and other bytes go
            // into the message as they are.
            for (char c : v.text) {
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            out.push_back('"');
            return out;
        }
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

std::string shortest_double_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // signbit is needed because -0.0 compares equal to 0, so a test with < would lose its sign.
    const bool negative = std::signbit(x);
    if (x == 0) return negative ? "-0.0" : "0.0";
    // Without a precision, to_chars writes the fewest digits that read back to the same double: at
    // most 17, plus a point and a short exponent, well within 64 bytes.
    char buf[64];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // d[.ddd]e[+-]XX
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    // stoi takes the leading plus sign and zeros, so "+03" gives 3 and "-07" gives -7.
    const int exponent = std::stoi(std::string(sci.substr(e + 1)));
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    // Whole numbers are padded with zeros: 1800 has digits "18" and point 4, giving "1800.0". The
    // limit of 16 makes 1e15 the last power of ten written out; 1e16 takes the exponent form.
    if (point >= length && point <= 16) {
        out += digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: "18005" with point 4 gives "1800.5".
        out += digits.substr(0, static_cast<size_t>(point)) + "." +
               digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions get -point zeros after "0.": 1e-5 has point -4 and gives "0.00001",
        // while 1e-6 has point -5 and keeps its exponent.
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(point - 1);
    }
    return out;
}

void invalid_type(const Value& v, std::string_view expected, const DecodeOptions& opt) {
    fail(v, "invalid type: " + describe(v, opt) + ", expected " + std::string(expected));
}

namespace {

[[noreturn]] void invalid_value(const Value& v, std::string_view expected,
                                const DecodeOptions& opt) {
    fail(v, "invalid value: " + describe(v, opt) + ", expected " + std::string(expected));
}

// An unsigned integer of at most `max`, named `width` in refusals.
uint64_t expect_unsigned(const Value& v, uint64_t max, std::string_view width,
                         const DecodeOptions& opt) {
    // Cases may end without a break because both refusal functions are [[noreturn]]; if one could
    // return, control would run into the next case.
    switch (v.type) {
        case Type::Unsigned:
            if (v.u > max) invalid_value(v, width, opt);
            return v.u;
        case Type::Negative:
            invalid_value(v, width, opt);
        case Type::Float:
            // An integer too large for 64 bits is a wrong value in plain mode but a wrong type in
            // reply mode, matching how describe() words it there.
            if (v.big_integer && !opt.reply_mode) invalid_value(v, width, opt);
            invalid_type(v, width, opt);
        default:
            invalid_type(v, width, opt);
    }
}

}  // namespace

uint64_t expect_u64(const Value& v, const DecodeOptions& opt) {
    return expect_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64", opt);
}
uint32_t expect_u32(const Value& v, const DecodeOptions& opt) {
    // The cast loses nothing, since the maximum was checked first; expect_u16 likewise refuses
    // 70000 instead of wrapping it to 4464.
    return static_cast<uint32_t>(
        expect_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", opt));
}
uint16_t expect_u16(const Value& v, const DecodeOptions& opt) {
    return static_cast<uint16_t>(
        expect_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16", opt));
}
uint8_t expect_u8(const Value& v, const DecodeOptions& opt) {
    return static_cast<uint8_t>(expect_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8", opt));
}

int64_t expect_i64(const Value& v, const DecodeOptions& opt) {
    switch (v.type) {
        case Type::Unsigned:
            // Compared as unsigned, before the cast: 9223372036854775808 is refused here and never
            // becomes a negative number.
            if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                invalid_value(v, "i64", opt);
            return static_cast<int64_t>(v.u);
        case Type::Negative:
            return v.i;
        case Type::Float:
            if (v.big_integer && !opt.reply_mode) invalid_value(v, "i64", opt);
            invalid_type(v, "i64", opt);
        default:
            invalid_type(v, "i64", opt);
    }
}

bool expect_bool(const Value& v, const DecodeOptions& opt) {
    if (v.type != Type::Bool) invalid_type(v, "a boolean", opt);
    return v.boolean;
}

std::string expect_string(const Value& v, const DecodeOptions& opt) {
    if (v.type != Type::String) invalid_type(v, "a string", opt);
    return v.text;
}

std::optional<std::string> expect_opt_string(const Value& v, const DecodeOptions& opt) {
    if (v.is_null()) return std::nullopt;
    return expect_string(v, opt);
}

std::optional<uint64_t> expect_opt_u64(const Value& v, const DecodeOptions& opt) {
    if (v.is_null()) return std::nullopt;
    return expect_u64(v, opt);
}

// The result refers into `v`, which must outlive it. `hollow` is not checked, so an array read
// without its parts looks empty.
const std::vector<Value>& expect_array(const Value& v, const DecodeOptions& opt) {
    if (!v.is_array()) invalid_type(v, "a sequence", opt);
    return v.items;
}

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names,
                                 const DecodeOptions& opt) {
    std::string out = "unknown variant";
    if (!opt.redact) {
        out += " `";
        out += found;
        out += '`';
    }
    out += ", expected ";
    if (names.size() == 2)
        return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    // A single name is listed without "one of": expected `a`.
    if (names.size() > 2) out += "one of ";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += ", ";
        out += '`';
        out += names[k];
        out += '`';
    }
    return out;
}

std::string invalid_length_text(size_t found, std::string_view expecting) {
    return "invalid length " + std::to_string(found) + ", expected " + std::string(expecting);
}

std::string elements_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Reads a variant tag: a name, or (in a parsed document) the variant's position.
size_t read_tag(const Value& tag, std::span<const std::string_view> names, bool fallback,
                bool& unknown, const DecodeOptions& opt) {
    if (tag.is_string()) {
        const size_t k = index_of(names, tag.text);
        if (k < names.size()) return k;
        // The last table entry stands for unknown names, so `names` must not be empty when
        // `fallback` is set. `unknown` is only ever set, never cleared; the caller starts it at
        // false.
        if (fallback) {
            unknown = true;
            return names.size() - 1;
        }
        fail(tag, unknown_variant_text(tag.text, names, opt));
    }
    // With numeric tags off, a number drops to the type error below even when `fallback` is set; a
    // negative number always does.
    if (tag.type == Type::Unsigned && opt.numeric_tags) {
        if (tag.u < names.size()) {
            // The fallback's own position counts as unknown too: with three names, 2 and 7 both
            // give index 2 and set `unknown`.
            if (fallback && tag.u == names.size() - 1) unknown = true;
            return static_cast<size_t>(tag.u);
        }
        if (fallback) {
            unknown = true;
            return names.size() - 1;
        }
        fail(tag, "invalid value: " + describe(tag, opt) + ", expected variant index 0 <= i < " +
                      std::to_string(names.size()));
    }
    invalid_type(tag, "variant identifier", opt);
}

// The split holds pointers into `v`, so `v` must stay alive and unmoved while the payload is read.
TagSplit split_kind_tag(const Value& v, std::string_view tag_key,
                        std::span<const std::string_view> names, std::string_view type_name,
                        bool fallback, const DecodeOptions& opt) {
    TagSplit split;
    if (v.is_object()) {
        bool tagged = false;
        // The tag may stand anywhere in the object, so all members are scanned. Repeated payload
        // keys are passed on, not judged here.
        for (const Member& m : v.members) {
            if (m.key == tag_key) {
                if (tagged) fail_after_key(m, "duplicate field `" + std::string(tag_key) + "`");
                tagged = true;
                split.index = read_tag(m.value, names, fallback, split.unknown, opt);
            } else {
                split.members.push_back(&m);
            }
        }
        if (!tagged) fail(v, "missing field `" + std::string(tag_key) + "`");
        return split;
    }
    if (v.is_array()) {
        if (v.items.empty()) fail(v, "missing field `" + std::string(tag_key) + "`");
        split.array_form = true;
        split.index = read_tag(v.items[0], names, fallback, split.unknown, opt);
        for (size_t k = 1; k < v.items.size(); ++k)
            split.items.push_back(&v.items[k]);
        return split;
    }
    invalid_type(v, "internally tagged enum " + std::string(type_name), opt);
}

size_t decode_plain_enum(const Value& v, std::span<const std::string_view> names, bool fallback,
                         const DecodeOptions& opt) {
    auto lookup = [&](const Value& at, std::string_view text) -> size_t {
        const size_t k = index_of(names, text);
        if (k < names.size()) return k;
        if (fallback) return names.size() - 1;
        fail(at, unknown_variant_text(text, names, opt));
    };
    if (v.is_string()) return lookup(v, v.text);
    if (v.is_object()) {
        // A hollow object has no members and is refused here too.
        if (v.members.size() != 1) fail(v, "invalid value: map, expected map with a single key");
        const Member& m = v.members[0];
        // The name is judged before its value, so an unknown variant is reported ahead of a bad
        // payload, at the end of the whole object.
        const size_t k = lookup(v, m.key);
        // `hollow` tells a truly empty object from one whose members were not kept; without it,
        // {"a":{"b":1}} read shallowly would pass as a unit variant.
        const bool empty_map = m.value.is_object() && m.value.members.empty() && !m.value.hollow;
        if (!m.value.is_null() && !(empty_map && opt.empty_map_unit))
            invalid_type(m.value, "unit", opt);
        return k;
    }
    invalid_type(v, "string or map", opt);
}

std::string positioned(std::string_view text, const DecodeError& e) {
    if (!e.has_offset) return e.message;
    return e.message + position_suffix(text, e.offset);
}

}  // namespace wm::json
