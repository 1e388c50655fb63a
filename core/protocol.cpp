/*
 * Turns request bodies into `Request` values and both message kinds into JSON text.
 * `deserialize_request` parses the body, `read_request` finds the variant from the "method" tag,
 * and a table of function pointers runs the matching `read_variant`, which fills a struct through
 * its field table. Serializing visits the variant and writes its members through the same request
 * tables, so one edit to a key changes reading and writing together. Responses are written by the
 * tables of `response::fields_of`.
 */
#include "core/protocol.hpp"

#include <utility>

#include "core/json_fields.hpp"
#include "core/model_json.hpp"
#include "core/protocol_fields.hpp"

namespace wm {

using json::Field;
using json::field;
using json::kOptional;
using json::TagSplit;
using json::Value;
using json::Writer;

namespace {

// Request bodies can carry passwords: no reading error may quote them.
constexpr json::DecodeOptions kRequestOptions{.numeric_tags = false, .redact = true};

using namespace request;
using BlockKind = json::RecordKind<block_record>;
using ScheduleKind = json::RecordKind<schedule_record>;

// The fields of each request variant; the variants without any have none.
template <class V>
constexpr std::array<Field<V>, 0> request_fields{};
// A variant that has members but no specialization here falls back to the empty table above and
// still compiles, yet none of its members would be read or written.
template <>
constexpr std::array request_fields<AddBlock> = {field<BlockKind, &AddBlock::block>("block")};
template <>
constexpr std::array request_fields<UpdateBlock> = {field<BlockKind, &UpdateBlock::block>("block")};
template <>
constexpr std::array request_fields<DeleteBlock> = {field<json::U64, &DeleteBlock::id>("id")};
template <>
constexpr std::array request_fields<StartBlock> = {
    field<json::U64, &StartBlock::id>("id"),
    field<json::U64, &StartBlock::duration_secs>("duration_secs"),
};
template <>
constexpr std::array request_fields<TakeBreak> = {
    field<json::U64, &TakeBreak::block_id>("block_id"),
    field<json::U64, &TakeBreak::secs>("secs"),
    field<json::Opt<json::String>, &TakeBreak::challenge>("challenge", kOptional),
};
template <>
constexpr std::array request_fields<GetBreakChallenge> = {
    field<json::U64, &GetBreakChallenge::block_id>("block_id")};
template <>
constexpr std::array request_fields<AddSchedule> = {
    field<ScheduleKind, &AddSchedule::schedule>("schedule")};
template <>
constexpr std::array request_fields<UpdateSchedule> = {
    field<ScheduleKind, &UpdateSchedule::schedule>("schedule")};
template <>
constexpr std::array request_fields<DeleteSchedule> = {field<json::U64, &DeleteSchedule::id>("id")};
// Keys part from member names here: renaming `old_password` leaves the messages as they are, while
// changing "old" changes what clients must send.
template <>
constexpr std::array request_fields<SetPassword> = {
    field<json::Opt<json::String>, &SetPassword::old_password>("old", kOptional),
    field<json::Opt<json::String>, &SetPassword::new_password>("new", kOptional),
};
template <>
constexpr std::array request_fields<Unlock> = {field<json::String, &Unlock::password>("password")};
// `cycles` is the one 32-bit member, hence `U32`; each kind has to match its member's type.
template <>
constexpr std::array request_fields<StartPomodoro> = {
    field<json::U64, &StartPomodoro::block_id>("block_id"),
    field<json::U64, &StartPomodoro::focus_secs>("focus_secs"),
    field<json::U64, &StartPomodoro::break_secs>("break_secs"),
    field<json::U32, &StartPomodoro::cycles>("cycles"),
};
template <>
constexpr std::array request_fields<SetSettings> = {
    field<json::RecordKind<settings_record>, &SetSettings::settings>("settings")};

// Reads the variant I from what `split` left. In the array form every field (optional ones too)
// must be given; in the object form the first absent required one is refused.
template <size_t I>
Request read_variant(const Value& v, const TagSplit& split) {
    using V = std::variant_alternative_t<I, Request>;
    constexpr json::Fields<V> fields = request_fields<V>;
    // Names the variant in reading errors, such as "struct variant Request::TakeBreak".
    const std::string name = "struct variant Request::" + std::string(V::kVariant);
    // Starts from the member defaults, so an absent optional field keeps its own: `challenge`
    // stays empty.
    V r;
    const uint64_t seen = json::walk_payload(
        v, split, fields, name, fields.size(), kRequestOptions,
        [&](size_t k, const Value& x) { fields[k].read(r, x, kRequestOptions); });
    if (!split.array_form) json::require_fields(v, seen, fields);
    return r;
}

using VariantReader = Request (*)(const Value&, const TagSplit&);
constexpr auto variant_readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantReader, sizeof...(I)>{&read_variant<I>...};
}
(std::make_index_sequence<std::variant_size_v<Request>>{});

Request read_request(const Value& v) {
    const TagSplit split =
        json::split_kind_tag(v, "method", request_method_names, "Request", false, kRequestOptions);
    // The tag's position in `request_method_names` equals the variant index, since both follow the
    // order of `Request`: "delete_block" is at 2, and entry 2 reads a `DeleteBlock`.
    return variant_readers[split.index](v, split);
}

}  // namespace

Request deserialize_request(std::string_view body) {
    return json::decode_document(body, [](const Value& v) { return read_request(v); });
}

std::string serialize_request(const Request& request) {
    Writer w;
    w.begin_object();
    // The tag comes first and the members follow in the same object; a request without fields is
    // just {"method":"list_blocks"}.
    w.field_string("method", method_name(request));
    std::visit([&]<class V>(const V& r) { json::write_members<V>(w, r, request_fields<V>); },
               request);
    w.end_object();
    return w.take();
}

// Opens and closes no object, so the caller can put members of its own around these.
void write_usage_stats_fields(Writer& w, const response::UsageStats& stats) {
    json::write_members<response::UsageStats>(w, stats, response::fields_of<response::UsageStats>);
}

std::string serialize_response(const Response& response) {
    Writer w;
    w.begin_object();
    // Unlike the request names, these are a separate hand-ordered list that must follow the order
    // of `Response`. `Added` has index 3 and so takes "added"; an alternative inserted before it
    // without a name at the same place would shift every later tag.
    w.field_string("result", response_result_names[response.index()]);
    std::visit([&]<class V>(const V& r) { json::write_members<V>(w, r, response::fields_of<V>); },
               response);
    w.end_object();
    // Moved out, so that a large reply is not copied once more.
    return w.take();
}

}  // namespace wm
