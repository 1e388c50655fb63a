#pragma once
// A record's fields, once: key, member, kind and whether the key is required. One table drives
// both directions: the strict reader (object form and array form, with the vocabulary's texts)
// and the writer (keys in table order, compact or indented as the Writer is). A field that is
// not required takes the member's default when its key is absent.
//
//     constexpr json::Field<Schedule> schedule_fields[] = {
//         json::field<json::U64, &Schedule::id>("id"),
//         json::field<json::String, &Schedule::name>("name"),
//         json::field<json::Bool, &Schedule::enabled>("enabled", json::kOptional),
//     };
//
// A kind is a type with `read(const Value&, const DecodeOptions&)` and `write(Writer&, value)`;
// list kinds also read one element (`read_one`), so that a long list can be decoded as it
// arrives. Tagged unions are a table of variants, each with the fields of its payload.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"

namespace wm::json {

enum class Need : bool { Optional, Required };
inline constexpr Need kOptional = Need::Optional;

template <class R>
struct Field {
    std::string_view key;
    bool required = true;
    void (*read)(R&, const Value&, const DecodeOptions&) = nullptr;
    void (*write)(Writer&, const R&) = nullptr;
    // A list field: reads one element and appends it; makes room for `count` elements that
    // stand in `bytes` of text.
    void (*append)(R&, const Value&, const DecodeOptions&) = nullptr;
    void (*reserve)(R&, size_t count, size_t bytes) = nullptr;
};

template <class R>
using Fields = std::span<const Field<R>>;

template <class R>
std::string_view key_of(const Field<R>& f) {
    return f.key;
}

// ---- Kinds --------------------------------------------------------------------------------

// A value the vocabulary reads with `Expect` and the writer writes with `Put`.
template <auto Expect, auto Put>
struct Scalar {
    static auto read(const Value& v, const DecodeOptions& o) { return Expect(v, o); }
    template <class T>
    static void write(Writer& w, const T& x) {
        (w.*Put)(x);
    }
};

using U64 = Scalar<expect_u64, &Writer::u64>;
using U32 = Scalar<expect_u32, &Writer::u64>;
using U16 = Scalar<expect_u16, &Writer::u64>;
using U8 = Scalar<expect_u8, &Writer::u64>;
using I64 = Scalar<expect_i64, &Writer::i64>;
using Bool = Scalar<expect_bool, &Writer::boolean>;
using String = Scalar<expect_string, &Writer::string>;

template <class Kind>
using KindValue = decltype(Kind::read(std::declval<const Value&>(), DecodeOptions{}));

// null is none; anything else is read by Kind.
template <class Kind>
struct Opt {
    static std::optional<KindValue<Kind>> read(const Value& v, const DecodeOptions& o) {
        if (v.is_null()) return std::nullopt;
        return Kind::read(v, o);
    }
    static void write(Writer& w, const std::optional<KindValue<Kind>>& x) {
        if (x)
            Kind::write(w, *x);
        else
            w.null();
    }
};

// A JSON array, each element by Kind; the first failure ends the whole list.
template <class Kind>
struct List {
    using Element = KindValue<Kind>;
    static std::vector<Element> read(const Value& v, const DecodeOptions& o) {
        return read_list<Element>(v, o, Kind::read);
    }
    static Element read_one(const Value& v, const DecodeOptions& o) { return Kind::read(v, o); }
    // Room at once saves the list's growth, which can hold three times its elements for a
    // moment; it is taken only where the elements cannot outgrow their text by more than that,
    // since they are not yet read.
    static void reserve(std::vector<Element>& items, size_t count, size_t bytes) {
        if (count <= 3 * bytes / sizeof(Element)) items.reserve(count);
    }
    static void write(Writer& w, const std::vector<Element>& items) {
        w.begin_array();
        for (const Element& x : items)
            Kind::write(w, x);
        w.end_array();
    }
};

// A record or tagged value with readers and writers of its own.
template <auto Read, auto Write>
struct Via {
    static auto read(const Value& v, const DecodeOptions& o) { return Read(v, o); }
    template <class T>
    static void write(Writer& w, const T& x) {
        Write(w, x);
    }
};

// A plain-text enumeration named by `Names` (in enumerator order). With `Fallback`, a name not
// known reads as the last enumerator.
template <class E, const auto& Names, bool Fallback = false>
struct Enum {
    static E read(const Value& v, const DecodeOptions& o) {
        return static_cast<E>(decode_plain_enum(v, Names, Fallback, o));
    }
    static void write(Writer& w, E e) { w.string(Names[static_cast<size_t>(e)]); }
};

// ---- Fields -------------------------------------------------------------------------------

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};
}  // namespace detail

// The field `key` held in `Member`, read and written by Kind.
template <class Kind, auto Member>
constexpr auto field(std::string_view key, Need need = Need::Required) {
    using R = typename detail::MemberOf<decltype(Member)>::Record;
    Field<R> f{key, need == Need::Required,
               [](R& r, const Value& v, const DecodeOptions& o) { r.*Member = Kind::read(v, o); },
               [](Writer& w, const R& r) { Kind::write(w, r.*Member); }};
    if constexpr (requires { &Kind::read_one; }) {
        f.append = [](R& r, const Value& v, const DecodeOptions& o) {
            (r.*Member).push_back(Kind::read_one(v, o));
        };
        f.reserve = [](R& r, size_t count, size_t bytes) {
            Kind::reserve(r.*Member, count, bytes);
        };
    }
    return f;
}

// How many leading fields an array form must give: up to the last required one.
template <class R>
constexpr size_t required_prefix(Fields<R> fields) {
    size_t n = 0;
    for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required) n = k + 1;
    return n;
}

// The first required field missing from `seen`, in table order, is "missing field `k`".
template <class R>
void require_fields(const Value& obj, uint64_t seen, Fields<R> fields) {
    for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required && !(seen & (uint64_t{1} << k)))
            fail(obj, "missing field `" + std::string(fields[k].key) + "`");
}

// The keys and values of `fields`, into an object the caller has opened.
template <class R>
void write_members(Writer& w, const R& r, Fields<R> fields) {
    for (const Field<R>& f : fields) {
        w.key(f.key);
        f.write(w, r);
    }
}

template <class R>
void write_record(Writer& w, const R& r, Fields<R> fields) {
    w.begin_object();
    write_members(w, r, fields);
    w.end_object();
}

// Reads the object form of a record into `r` and returns the set of fields seen; keys not in
// the table are skipped. `record` names it in refusals ("struct Block").
template <class R>
uint64_t read_members(R& r, const Value& v, Fields<R> fields, std::string_view record,
                      const DecodeOptions& opt) {
    return walk_fields(v, fields, record, opt,
                       [&](size_t k, const Value& x) { fields[k].read(r, x, opt); });
}

// A record in its object form or its array form (walk_record), every absent field left at its
// default.
template <class R>
R read_record(const Value& v, Fields<R> fields, std::string_view record, const DecodeOptions& opt) {
    R r{};
    const auto on_field = [&](size_t k, const Value& x) { fields[k].read(r, x, opt); };
    if (!v.is_array())
        require_fields(v, walk_fields(v, fields, record, opt, on_field), fields);
    else if (opt.reply_mode)
        walk_array_form(v, v.items, fields.size(), required_prefix(fields), record, on_field);
    else
        walk_array_fields(v, fields, required_prefix(fields),
                          std::string(record) + " with " + elements_text(fields.size()), on_field);
    return r;
}

// ---- Tagged unions ------------------------------------------------------------------------

// One variant: its name in the array form's length text ("struct variant AllowancePolicy::
// PerDay") and the fields of its payload.
template <class R>
struct Variant {
    std::string_view name;
    Fields<R> payload;
};

// A record whose `Kind` member names the variant by `names` under the key "kind"; `variants`
// stands in the same order. With `fallback`, unknown names read as the last variant.
template <class R, class E>
struct Tagged {
    std::string_view type_name;  // "AllowancePolicy"
    E R::*kind;
    std::span<const std::string_view> names;
    std::span<const Variant<R>> variants;
    bool fallback = false;

    R read(const Value& v, const DecodeOptions& opt) const {
        const TagSplit split = split_kind_tag(v, "kind", names, type_name, fallback, opt);
        R r{};
        r.*kind = static_cast<E>(split.index);
        const Variant<R>& variant = variants[split.index];
        const uint64_t seen = walk_payload(
            v, split, variant.payload, variant.name, required_prefix(variant.payload), opt,
            [&](size_t k, const Value& x) { variant.payload[k].read(r, x, opt); });
        require_fields(v, seen, variant.payload);
        return r;
    }

    void write(Writer& w, const R& r) const {
        const auto k = static_cast<size_t>(r.*kind);
        w.begin_object();
        w.field_string("kind", names[k]);
        write_members(w, r, variants[k].payload);
        w.end_object();
    }
};

// A tagged union's table as the kind of a field.
template <const auto& Union>
struct TaggedKind {
    static auto read(const Value& v, const DecodeOptions& o) { return Union.read(v, o); }
    template <class T>
    static void write(Writer& w, const T& x) {
        Union.write(w, x);
    }
};

}  // namespace wm::json
