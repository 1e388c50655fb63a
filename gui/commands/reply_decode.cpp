// A reply frame body as a `Response`, read in two passes over the text, neither of which holds a
// tree of it. The first checks the whole body and the envelope (the member "result", or the
// first element of the array form) and keeps nothing else. The second knows the variant from
// the start: it decodes each field from the text as it comes, each record, list and tagged
// value part by part, and passes over whatever no field reads. A reply costs about what it
// decodes to.
//
// The order of the failures is that of a reader that first reads the whole envelope and only
// then turns the members into fields: a syntax or envelope failure anywhere in the body outranks
// a field failure, which outranks a missing field, which outranks what follows the value.

#include "gui/commands/reply_decode.hpp"

#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/protocol_fields.hpp"

namespace wm::gui {

using json::DecodeError;
using json::Take;

namespace {

constexpr DecodeOptions opt = reply_options;

// One variant of the reply, its field table seen through the variant's type.
struct Variant {
    std::string_view name;
    size_t field_count;
    size_t required;
    std::string_view (*key)(size_t k);
    void (*read)(Response&, size_t k, json::Cursor&);
    Response (*empty)();
};

template <class V>
constexpr Variant variant_of(std::string_view name) {
    using response::fields_of;
    return {name,
            fields_of<V>.size(),
            json::required_prefix<V>(fields_of<V>),
            [](size_t k) { return fields_of<V>[k].key; },
            [](Response& r, size_t k, json::Cursor& c) {
                fields_of<V>[k].stream(std::get<V>(r), c, opt);
            },
            [] { return Response(V{}); }};
}

// In the order of response_result_names.
const Variant kVariants[] = {
    variant_of<response::Ok>("Ok"),
    variant_of<response::Blocks>("Blocks"),
    variant_of<response::Status>("Status"),
    variant_of<response::Added>("Added"),
    variant_of<response::Schedules>("Schedules"),
    variant_of<response::BreakChallenge>("BreakChallenge"),
    variant_of<response::UsageStats>("UsageStats"),
    variant_of<response::Error>("Error"),
};

constexpr size_t kNoField = ~size_t{0};

size_t field_index(const Variant& variant, std::string_view key) {
    for (size_t k = 0; k < variant.field_count; ++k)
        if (variant.key(k) == key) return k;
    return kNoField;
}

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first pass: the whole body is checked and the variant found; nothing else is kept.
class EnvelopeReader final : public json::Watcher {
  public:
    explicit EnvelopeReader(std::string_view body) : body_(body) {}

    // The variant, the root (without members or elements) and the offset behind it.
    size_t read(Value& root, size_t& end) {
        root = json::parse_prefix(body_, end, this);
        if (!root.is_object() && !root.is_array())
            json::invalid_type(root, "internally tagged enum Response", opt);
        if (!variant_) json::fail(root, "missing field `result`");
        return *variant_;
    }

    Take member(const std::string& key, size_t key_end, size_t value_offset) override {
        if (key != "result") return Take::Skip;
        if (tag_seen_) throw DecodeError{"duplicate field `result`", key_end, true};
        tag_seen_ = true;
        refuse_container_tag(value_offset);
        return Take::Whole;
    }

    Take item(size_t index, size_t offset) override {
        if (index != 0) return Take::Skip;
        refuse_container_tag(offset);
        return Take::Whole;
    }

    void whole(Value tag) override {
        if (!tag.is_string()) json::invalid_type(tag, "variant identifier", opt);
        const size_t k = json::index_of(response_result_names, tag.text);
        if (k == response_result_names.size())
            json::fail(tag, json::unknown_variant_text(tag.text, response_result_names, opt));
        variant_ = k;
    }

  private:
    // A container as the tag is refused when it is met, before it is read.
    void refuse_container_tag(size_t offset) const {
        if (offset >= body_.size()) return;
        if (body_[offset] == '[')
            throw DecodeError{"invalid type: sequence, expected variant identifier", offset, true};
        if (body_[offset] == '{')
            throw DecodeError{"invalid type: map, expected variant identifier", offset, true};
    }

    std::string_view body_;
    std::optional<size_t> variant_;
    bool tag_seen_ = false;
};

// The second pass, over a body the first found sound: each field of the variant is read from
// the text as it comes, in either form; everything else is passed over. Field failures carry no
// position.
Response read_fields(std::string_view body, size_t variant) {
    const Variant& spec = kVariants[variant];
    Response reply = spec.empty();
    json::Cursor c(body);
    if (c.peek() == '[') {
        // The elements after the tag are the fields in declaration order; those left over are
        // only counted.
        c.begin_array();
        c.next_element();
        c.skip();
        size_t n = 0;
        for (; c.next_element(); ++n) {
            if (n < spec.field_count)
                spec.read(reply, n, c);
            else
                c.skip();
        }
        const Value whole = c.ended();
        if (n < spec.required)
            json::fail(whole, json::invalid_length_text(
                                  n, "struct variant Response::" + std::string(spec.name) +
                                         " with " + json::elements_text(spec.field_count)));
        if (n > spec.field_count)
            json::fail(whole, json::invalid_length_text(
                                  n, json::elements_text(spec.field_count) + " in sequence"));
        return reply;
    }
    uint64_t seen = 0;
    std::string key;
    size_t key_end = 0;
    c.begin_object();
    while (c.next_member(key, key_end)) {
        const size_t k = key == "result" ? kNoField : field_index(spec, key);
        if (k == kNoField) {
            c.skip();
            continue;
        }
        if (seen & (uint64_t{1} << k)) json::fail(Value{}, "duplicate field `" + key + "`");
        seen |= uint64_t{1} << k;
        spec.read(reply, k, c);
    }
    for (size_t k = 0; k < spec.required; ++k)
        if (!(seen & (uint64_t{1} << k)))
            json::fail(c.ended(), "missing field `" + std::string(spec.key(k)) + "`");
    return reply;
}

}  // namespace

Response decode_reply(std::string_view body) {
    Value root;
    size_t end = 0;
    size_t variant = 0;
    try {
        variant = EnvelopeReader(body).read(root, end);
    } catch (const json::SyntaxError& e) {
        throw Error(e.message + json::position_suffix(body, e.offset));
    } catch (const DecodeError& e) {
        throw Error(json::positioned(body, e));
    }
    Response reply;
    try {
        reply = read_fields(body, variant);
    } catch (const DecodeError& e) {
        throw Error(e.message);
    }
    while (end < body.size() && is_white_space(body[end]))
        ++end;
    if (end < body.size())
        throw Error("trailing characters" + json::position_suffix(body, end + 1));
    return reply;
}

}  // namespace wm::gui
