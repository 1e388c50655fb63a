// A reply frame body as a `Response`, read in two passes over the text so that what it holds is
// never kept twice. The first pass checks the whole body and the envelope (the member "result",
// or the first element of the array form) and keeps nothing else. The second knows the variant
// from the start: it decodes each field as it arrives, a list element by element, and skips
// every other member unread into memory. Either way a reply costs about what it decodes to.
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
    bool (*streams)(size_t k);
    void (*read)(Response&, size_t k, const Value&);
    void (*append)(Response&, size_t k, const Value&);
    void (*reserve)(Response&, size_t k, size_t count, size_t bytes);
    Response (*empty)();
};

template <class V>
constexpr Variant variant_of(std::string_view name) {
    using response::fields_of;
    return {
        name,
        fields_of<V>.size(),
        json::required_prefix<V>(fields_of<V>),
        [](size_t k) { return fields_of<V>[k].key; },
        [](size_t k) { return fields_of<V>[k].append != nullptr; },
        [](Response& r, size_t k, const Value& v) { fields_of<V>[k].read(std::get<V>(r), v, opt); },
        [](Response& r, size_t k, const Value& v) {
            fields_of<V>[k].append(std::get<V>(r), v, opt);
        },
        [](Response& r, size_t k, size_t count, size_t bytes) {
            fields_of<V>[k].reserve(std::get<V>(r), count, bytes);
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

    void element(Value) override {}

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

// The second pass, over a body the first found sound: each field of the variant is read as it
// arrives, in either form. Field failures carry no position.
class FieldReader final : public json::Watcher {
  public:
    FieldReader(std::string_view body, size_t variant)
        : body_(body), spec_(kVariants[variant]), reply_(spec_.empty()) {}

    Response read() {
        size_t end = 0;
        const Value root = json::parse_prefix(body_, end, this);
        if (!root.is_array()) {
            for (size_t k = 0; k < spec_.required; ++k)
                if (!seen(k)) json::fail(root, "missing field `" + std::string(spec_.key(k)) + "`");
        } else if (items_ < spec_.required) {
            json::fail(root, json::invalid_length_text(
                                 items_, "struct variant Response::" + std::string(spec_.name) +
                                             " with " + json::elements_text(spec_.field_count)));
        } else if (items_ > spec_.field_count) {
            json::fail(root, json::invalid_length_text(
                                 items_, json::elements_text(spec_.field_count) + " in sequence"));
        }
        return std::move(reply_);
    }

    Take member(const std::string& key, size_t, size_t value_offset) override {
        if (key == "result") return Take::Skip;
        const size_t k = field_index(spec_, key);
        if (k == kNoField) return Take::Skip;
        if (seen(k)) json::fail(Value{}, "duplicate field `" + key + "`");
        return take(k, value_offset);
    }

    // The elements after the tag are the fields in declaration order; those left over are only
    // counted.
    Take item(size_t index, size_t offset) override {
        if (index == 0) return Take::Skip;
        items_ = index;
        if (index > spec_.field_count) return Take::Skip;
        return take(index - 1, offset);
    }

    void whole(Value v) override { spec_.read(reply_, current_, v); }
    void element(Value v) override { spec_.append(reply_, current_, v); }

  private:
    bool seen(size_t k) const { return seen_ & (uint64_t{1} << k); }

    Take take(size_t k, size_t value_offset) {
        seen_ |= uint64_t{1} << k;
        current_ = k;
        const bool list = value_offset < body_.size() && body_[value_offset] == '[';
        if (!list || !spec_.streams(k)) return Take::Whole;
        size_t end = 0;
        const size_t count = json::count_elements(body_, value_offset, end);
        spec_.reserve(reply_, k, count, end - value_offset);
        return Take::Elements;
    }

    std::string_view body_;
    const Variant& spec_;
    Response reply_;
    uint64_t seen_ = 0;
    size_t current_ = 0;
    size_t items_ = 0;  // elements after the tag, in the array form
};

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
        reply = FieldReader(body, variant).read();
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
