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
// the kinds a reply holds also read straight from the text (`stream(Cursor&, ...)`), so that a
// reply is decoded part by part and never held as a tree. Tagged unions are a table of
// variants, each with the fields of its payload. A kind may also describe a value to a
// Describer (`describe(Describer&, value)`), which is how a record is rendered for reading.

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

// Takes a value part by part as its tables walk it. Names are the tables' own: a record's name
// as refusals give it ("struct Block"), a field's key, a variant or enumerator by its text.
class Describer {
  public:
    virtual void number(uint64_t n) = 0;
    virtual void number(int64_t n) = 0;
    virtual void boolean(bool b) = 0;
    virtual void text(std::string_view s) = 0;
    virtual void none() = 0;
    virtual void begin_some() = 0;
    virtual void end_some() = 0;
    virtual void begin_list() = 0;
    virtual void item() = 0;  // before each element
    virtual void end_list() = 0;
    // An enumerator, or a variant without payload.
    virtual void enumerator(std::string_view text) = 0;
    virtual void begin_record(std::string_view record) = 0;
    virtual void begin_variant(std::string_view text) = 0;
    virtual void key(std::string_view key) = 0;
    virtual void end_record() = 0;  // of a record or a variant

  protected:
    ~Describer() = default;
};

template <class R>
struct Field {
    std::string_view key;
    bool required = true;
    void (*read)(R&, const Value&, const DecodeOptions&) = nullptr;
    void (*write)(Writer&, const R&) = nullptr;
    // Reads the value as the text goes (replies; see stream_value).
    void (*stream)(R&, Cursor&, const DecodeOptions&) = nullptr;
    // Null where the kind cannot describe its value.
    void (*describe)(Describer&, const R&) = nullptr;
};

template <class R>
using Fields = std::span<const Field<R>>;

template <class R>
std::string_view key_of(const Field<R>& f) {
    return f.key;
}

// ---- Kinds --------------------------------------------------------------------------------

// Reading as the text goes, for the desktop application's replies (reply mode): a kind that
// looks inside its value reads it from the cursor, so that no tree of a long list or of
// members nobody reads is ever held; scalars are read with any container hollow, which is all
// their refusals describe. Any other kind reads its value whole.
template <class Kind>
auto stream_value(Cursor& c, const DecodeOptions& o) {
    if constexpr (requires { Kind::stream(c, o); })
        return Kind::stream(c, o);
    else
        return Kind::read(c.value(), o);
}

// A value the vocabulary reads with `Expect` and the writer writes with `Put`.
template <auto Expect, auto Put>
struct Scalar {
    static auto read(const Value& v, const DecodeOptions& o) { return Expect(v, o); }
    static auto stream(Cursor& c, const DecodeOptions& o) { return Expect(c.hollow(), o); }
    template <class T>
    static void write(Writer& w, const T& x) {
        (w.*Put)(x);
    }
    template <class T>
    static void describe(Describer& d, const T& x) {
        if constexpr (std::is_same_v<T, bool>)
            d.boolean(x);
        else if constexpr (std::is_same_v<T, std::string>)
            d.text(x);
        else if constexpr (std::is_signed_v<T>)
            d.number(int64_t{x});
        else
            d.number(uint64_t{x});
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

template <class Kind>
concept Describes = requires(Describer& d, const KindValue<Kind>& x) {
    Kind::describe(d, x);
};

// null is none; anything else is read by Kind.
template <class Kind>
struct Opt {
    static std::optional<KindValue<Kind>> read(const Value& v, const DecodeOptions& o) {
        if (v.is_null()) return std::nullopt;
        return Kind::read(v, o);
    }
    static std::optional<KindValue<Kind>> stream(Cursor& c, const DecodeOptions& o) {
        if (c.peek() == 'n') {
            c.skip();
            return std::nullopt;
        }
        return stream_value<Kind>(c, o);
    }
    static void write(Writer& w, const std::optional<KindValue<Kind>>& x) {
        if (x)
            Kind::write(w, *x);
        else
            w.null();
    }
    static void describe(Describer& d,
                         const std::optional<KindValue<Kind>>& x) requires Describes<Kind> {
        if (!x) {
            d.none();
            return;
        }
        d.begin_some();
        Kind::describe(d, *x);
        d.end_some();
    }
};

// A JSON array, each element by Kind; the first failure ends the whole list.
template <class Kind>
struct List {
    using Element = KindValue<Kind>;
    static std::vector<Element> read(const Value& v, const DecodeOptions& o) {
        return read_list<Element>(v, o, Kind::read);
    }
    // The elements one by one. Room is taken at once, which saves the list's growth (that can
    // hold three times its elements for a moment), where the elements cannot outgrow their
    // text by more than that: they are not yet read.
    static std::vector<Element> stream(Cursor& c, const DecodeOptions& o) {
        if (c.peek() != '[') invalid_type(c.hollow(), "a sequence", o);
        std::vector<Element> items;
        size_t end = 0;
        const size_t count = count_elements(c.text(), c.offset(), end);
        if (count <= 3 * (end - c.offset()) / sizeof(Element)) items.reserve(count);
        c.begin_array();
        while (c.next_element())
            items.push_back(stream_value<Kind>(c, o));
        return items;
    }
    static void write(Writer& w, const std::vector<Element>& items) {
        w.begin_array();
        for (const Element& x : items)
            Kind::write(w, x);
        w.end_array();
    }
    static void describe(Describer& d, const std::vector<Element>& items) requires Describes<Kind> {
        d.begin_list();
        for (const Element& x : items) {
            d.item();
            Kind::describe(d, x);
        }
        d.end_list();
    }
};

// A record or tagged value with readers and writers of its own (and, for what a reply holds,
// a reader as the text goes and a description).
template <auto Read, auto Write, auto Stream = nullptr, auto Describe = nullptr>
struct Via {
    static auto read(const Value& v, const DecodeOptions& o) { return Read(v, o); }
    static auto stream(Cursor& c, const DecodeOptions& o) requires(
        !std::is_same_v<decltype(Stream), std::nullptr_t>) {
        return Stream(c, o);
    }
    template <class T>
    static void write(Writer& w, const T& x) {
        Write(w, x);
    }
    template <class T>
    static void describe(Describer& d,
                         const T& x) requires(!std::is_same_v<decltype(Describe), std::nullptr_t>) {
        Describe(d, x);
    }
};

// A plain-text enumeration named by `Names` (in enumerator order). With `Fallback`, a name not
// known reads as the last enumerator.
template <class E, const auto& Names, bool Fallback = false>
struct Enum {
    static E read(const Value& v, const DecodeOptions& o) {
        return static_cast<E>(decode_plain_enum(v, Names, Fallback, o));
    }
    static E stream(Cursor& c, const DecodeOptions& o) { return read(c.shallow(), o); }
    static void write(Writer& w, E e) { w.string(Names[static_cast<size_t>(e)]); }
    static void describe(Describer& d, E e) { d.enumerator(Names[static_cast<size_t>(e)]); }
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
    void (*describe)(Describer&, const R&) = nullptr;
    if constexpr (requires(Describer & d, const R& r) { Kind::describe(d, r.*Member); })
        describe = [](Describer& d, const R& r) { Kind::describe(d, r.*Member); };
    return Field<R>{
        key,
        need == Need::Required,
        [](R& r, const Value& v, const DecodeOptions& o) { r.*Member = Kind::read(v, o); },
        [](Writer& w, const R& r) { Kind::write(w, r.*Member); },
        [](R& r, Cursor& c, const DecodeOptions& o) { r.*Member = stream_value<Kind>(c, o); },
        describe};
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

// The keys and values of `fields`, into a record or variant the caller has begun; a field whose
// kind cannot describe itself is left out.
template <class R>
void describe_members(Describer& d, const R& r, Fields<R> fields) {
    for (const Field<R>& f : fields) {
        if (!f.describe) continue;
        d.key(f.key);
        f.describe(d, r);
    }
}

// A variant named `name` with the fields of `payload`; one without payload is its name alone.
template <class R>
void describe_variant(Describer& d, std::string_view name, const R& r, Fields<R> payload) {
    if (payload.empty()) {
        d.enumerator(name);
        return;
    }
    d.begin_variant(name);
    describe_members(d, r, payload);
    d.end_record();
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

// The members of the object at the cursor into `r`, as read_members reads them.
template <class R>
uint64_t stream_members(R& r, Cursor& c, Fields<R> fields, const DecodeOptions& opt) {
    uint64_t seen = 0;
    std::string key;
    size_t key_end = 0;
    c.begin_object();
    while (c.next_member(key, key_end)) {
        const size_t k = index_of(fields, key);
        if (k == fields.size()) {
            c.skip();
            continue;
        }
        if (seen & (uint64_t{1} << k))
            throw DecodeError{"duplicate field `" + key + "`", key_end, true};
        seen |= uint64_t{1} << k;
        fields[k].stream(r, c, opt);
    }
    return seen;
}

// The rest of an array begun at the cursor, read as walk_array_form reads an array form: the
// elements beyond `fields` only counted, the length judged after the values.
template <class R>
void stream_elements(R& r, Cursor& c, Fields<R> fields, size_t required, std::string_view shape,
                     const DecodeOptions& opt) {
    size_t n = 0;
    for (; c.next_element(); ++n) {
        if (n < fields.size())
            fields[n].stream(r, c, opt);
        else
            c.skip();
    }
    if (n < required)
        fail(c.ended(),
             invalid_length_text(n, std::string(shape) + " with " + elements_text(fields.size())));
    if (n > fields.size())
        fail(c.ended(), invalid_length_text(n, elements_text(fields.size()) + " in sequence"));
}

// read_record as the text goes (reply mode).
template <class R>
R stream_record(Cursor& c, Fields<R> fields, std::string_view record, const DecodeOptions& opt) {
    R r{};
    const char first = c.peek();
    if (first == '{') {
        const uint64_t seen = stream_members(r, c, fields, opt);
        require_fields(c.ended(), seen, fields);
    } else if (first == '[') {
        c.begin_array();
        stream_elements(r, c, fields, required_prefix(fields), record, opt);
    } else {
        invalid_type(c.hollow(), record, opt);
    }
    return r;
}

// A record's name in refusals ("struct Block") and its fields.
template <class R>
struct Record {
    std::string_view name;
    Fields<R> fields;

    R read(const Value& v, const DecodeOptions& opt) const {
        return read_record(v, fields, name, opt);
    }
    R stream(Cursor& c, const DecodeOptions& opt) const {
        return stream_record(c, fields, name, opt);
    }
    void write(Writer& w, const R& r) const { write_record(w, r, fields); }
    void describe(Describer& d, const R& r) const {
        d.begin_record(name);
        describe_members(d, r, fields);
        d.end_record();
    }
};

// A Record as the kind of a field.
template <const auto& Rec>
struct RecordKind {
    static auto read(const Value& v, const DecodeOptions& o) { return Rec.read(v, o); }
    static auto stream(Cursor& c, const DecodeOptions& o) { return Rec.stream(c, o); }
    template <class T>
    static void write(Writer& w, const T& x) {
        Rec.write(w, x);
    }
    template <class T>
    static void describe(Describer& d, const T& x) {
        Rec.describe(d, x);
    }
};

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

    // read() as the text goes (reply mode): the tag is looked for first, then the payload is
    // read in a second walk over the object.
    R stream(Cursor& c, const DecodeOptions& opt) const {
        R r{};
        const char first = c.peek();
        if (first != '{' && first != '[')
            invalid_type(c.hollow(), "internally tagged enum " + std::string(type_name), opt);
        const Cursor::Mark begin = c.mark();
        bool unknown = false;
        if (first == '[') {
            c.begin_array();
            if (!c.next_element()) fail(c.ended(), "missing field `kind`");
            r.*kind = static_cast<E>(read_tag(c.hollow(), names, fallback, unknown, opt));
            const Variant<R>& variant = variants[static_cast<size_t>(r.*kind)];
            // The rest of the array is the payload's array form.
            stream_elements(r, c, variant.payload, required_prefix(variant.payload), variant.name,
                            opt);
            return r;
        }
        std::string key;
        size_t key_end = 0;
        bool tagged = false;
        c.begin_object();
        while (c.next_member(key, key_end)) {
            if (key != "kind") {
                c.skip();
                continue;
            }
            if (tagged) throw DecodeError{"duplicate field `kind`", key_end, true};
            tagged = true;
            r.*kind = static_cast<E>(read_tag(c.hollow(), names, fallback, unknown, opt));
        }
        if (!tagged) fail(c.ended(), "missing field `kind`");
        const Fields<R> payload = variants[static_cast<size_t>(r.*kind)].payload;
        c.back_to(begin);
        const uint64_t seen = stream_members(r, c, payload, opt);
        require_fields(c.ended(), seen, payload);
        return r;
    }

    void write(Writer& w, const R& r) const {
        const auto k = static_cast<size_t>(r.*kind);
        w.begin_object();
        w.field_string("kind", names[k]);
        write_members(w, r, variants[k].payload);
        w.end_object();
    }

    void describe(Describer& d, const R& r) const {
        const auto k = static_cast<size_t>(r.*kind);
        describe_variant(d, names[k], r, variants[k].payload);
    }
};

// A tagged union's table as the kind of a field.
template <const auto& Union>
struct TaggedKind {
    static auto read(const Value& v, const DecodeOptions& o) { return Union.read(v, o); }
    static auto stream(Cursor& c, const DecodeOptions& o) { return Union.stream(c, o); }
    template <class T>
    static void write(Writer& w, const T& x) {
        Union.write(w, x);
    }
    template <class T>
    static void describe(Describer& d, const T& x) {
        Union.describe(d, x);
    }
};

}  // namespace wm::json
