// A reply frame body as a `Response`. The envelope (the member "result", or the first element of
// the array form) is read as the text arrives; the variant's fields are then collected from the
// members beside it, in arrival order.
//
// The order of the failures is that of a reader that first reads the whole envelope, keeping
// every member, and only then turns the kept members into fields: a syntax or envelope failure
// anywhere in the body outranks a field failure, which outranks a missing field, which outranks
// what follows the value. Decoding the members as they arrive only saves holding them: a field
// failure is noted and reading goes on, so that a later syntax or envelope failure still wins.

#include "gui/commands/reply_decode.hpp"

#include <span>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace wm::gui {

using json::DecodeError;
using json::Member;

namespace {

constexpr DecodeOptions opt = reply_options;

// One field of a reply variant: how its value is read into the reply and, for a list, how one
// element is, so that a long list is decoded as it arrives.
struct Field {
    std::string_view key;
    void (*read)(Response&, const Value&);
    void (*append)(Response&, const Value&) = nullptr;
};

template <class T>
T& as(Response& r) {
    return std::get<T>(r);
}

// The field `key` of the variant V: its value read by `read` into `member`.
template <class V, auto member, auto read>
constexpr Field field(std::string_view key) {
    return {key, [](Response& r, const Value& v) { as<V>(r).*member = read(v, opt); }};
}

// A list field: its elements read by `read` into `member`, all at once or one by one.
template <class V, auto member, auto read>
constexpr Field list_field(std::string_view key) {
    using List = std::remove_reference_t<decltype(std::declval<V&>().*member)>;
    return {key,
            [](Response& r, const Value& v) {
                as<V>(r).*member = json::read_list<typename List::value_type>(v, opt, read);
            },
            [](Response& r, const Value& v) { (as<V>(r).*member).push_back(read(v, opt)); }};
}

using response::Status;
using response::UsageStats;

constexpr Field kBlocksFields[] = {
    list_field<response::Blocks, &response::Blocks::blocks, deserialize_block>("blocks"),
};

constexpr Field kStatusFields[] = {
    list_field<Status, &Status::active, deserialize_active_block>("active"),
    field<Status, &Status::now_unix, json::expect_u64>("now_unix"),
    field<Status, &Status::password_set, json::expect_bool>("password_set"),
    field<Status, &Status::unlocked, json::expect_bool>("unlocked"),
    list_field<Status, &Status::allowance_used, deserialize_allowance_ledger>("allowance_used"),
    list_field<Status, &Status::allowance, deserialize_allowance_status>("allowance"),
    {"pomodoro",
     [](Response& r, const Value& v) {
         if (!v.is_null()) as<Status>(r).pomodoro = deserialize_pomodoro_status(v, opt);
     }},
    field<Status, &Status::settings, deserialize_settings>("settings"),
    field<Status, &Status::instant_breaks_degraded, json::expect_bool>("instant_breaks_degraded"),
    field<Status, &Status::health, deserialize_health>("health"),
};

constexpr Field kAddedFields[] = {
    field<response::Added, &response::Added::id, json::expect_u64>("id"),
};

constexpr Field kSchedulesFields[] = {
    list_field<response::Schedules, &response::Schedules::schedules, deserialize_schedule>(
        "schedules"),
};

constexpr Field kBreakChallengeFields[] = {
    field<response::BreakChallenge, &response::BreakChallenge::text, json::expect_string>("text"),
};

constexpr Field kUsageStatsFields[] = {
    field<UsageStats, &UsageStats::totals, deserialize_lifetime_totals>("totals"),
    list_field<UsageStats, &UsageStats::sessions, deserialize_focus_session>("sessions"),
    list_field<UsageStats, &UsageStats::days, deserialize_day_stat>("days"),
    field<UsageStats, &UsageStats::current_streak, json::expect_u32>("current_streak"),
    field<UsageStats, &UsageStats::longest_streak, json::expect_u32>("longest_streak"),
};

constexpr Field kErrorFields[] = {
    field<response::Error, &response::Error::message, json::expect_string>("message"),
};

// The variants in the order of response_result_names: their names in renderings and length
// texts, their fields in declaration order, and how many of them are required.
struct Variant {
    std::string_view name;
    std::span<const Field> fields;
    size_t required;
};

const Variant kVariants[] = {
    {"Ok", {}, 0},
    {"Blocks", kBlocksFields, 1},
    {"Status", kStatusFields, 2},
    {"Added", kAddedFields, 1},
    {"Schedules", kSchedulesFields, 1},
    {"BreakChallenge", kBreakChallengeFields, 1},
    {"UsageStats", kUsageStatsFields, 5},
    {"Error", kErrorFields, 1},
};

Response empty_reply(size_t variant) {
    switch (variant) {
        case 1:
            return response::Blocks{};
        case 2:
            return response::Status{};
        case 3:
            return response::Added{};
        case 4:
            return response::Schedules{};
        case 5:
            return response::BreakChallenge{};
        case 6:
            return response::UsageStats{};
        case 7:
            return response::Error{};
        default:
            return response::Ok{};
    }
}

constexpr size_t kNoField = ~size_t{0};

size_t field_index(const Variant& variant, std::string_view key) {
    for (size_t k = 0; k < variant.fields.size(); ++k)
        if (variant.fields[k].key == key) return k;
    return kNoField;
}

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class ReplyReader final : public json::Watcher {
  public:
    explicit ReplyReader(std::string_view body) : body_(body) {}

    Response read() {
        size_t end = 0;
        json::Value root;
        try {
            root = json::parse_prefix(body_, end, this);
            if (!root.is_object() && !root.is_array())
                json::invalid_type(root, "internally tagged enum Response", opt);
            if (!variant_) json::fail(root, "missing field `result`");
        } catch (const json::SyntaxError& e) {
            throw Error(e.message + json::position_suffix(body_, e.offset));
        } catch (const DecodeError& e) {
            throw Error(json::positioned(body_, e));
        }
        if (field_error_) throw Error(*field_error_);
        try {
            if (root.is_array())
                read_positional_fields(root);
            else
                json::require_first(root, seen_, keys(), spec().required);
        } catch (const DecodeError& e) {
            throw Error(e.message);
        }
        while (end < body_.size() && is_white_space(body_[end]))
            ++end;
        if (end < body_.size())
            throw Error("trailing characters" + json::position_suffix(body_, end + 1));
        return std::move(reply_);
    }

    // ---- The object form -------------------------------------------------------------------

    void key(const std::string& key, size_t key_end, size_t value_offset) override {
        mode_ = Mode::Keep;
        if (key == "result") {
            if (tag_seen_) throw DecodeError{"duplicate field `result`", key_end, true};
            tag_seen_ = true;
            refuse_container_tag(value_offset);
            return;
        }
        if (!variant_) return;  // kept until the tag comes
        const size_t k = field_index(spec(), key);
        if (!field_error_ && k != kNoField && seen(k))
            field_error_ = "duplicate field `" + key + "`";
        if (field_error_ || k == kNoField) {
            mode_ = Mode::Drop;
            return;
        }
        const bool list = value_offset < body_.size() && body_[value_offset] == '[';
        if (list && spec().fields[k].append) {
            mode_ = Mode::Stream;
            streamed_ = k;
            seen_ |= uint64_t{1} << k;
        }
    }

    void member(Member m) override {
        if (m.key == "result") {
            take_variant(read_variant_name(m.value));
            for (const Member& early : early_members_)
                collect(early);
            early_members_.clear();
            return;
        }
        if (!variant_) {
            early_members_.push_back(std::move(m));
            return;
        }
        if (mode_ == Mode::Keep) collect(m);
        mode_ = Mode::Keep;
    }

    bool member_item(Value& item) override {
        switch (mode_) {
            case Mode::Keep:
                return false;
            case Mode::Drop:
                return true;
            case Mode::Stream:
                if (field_error_) return true;
                try {
                    spec().fields[streamed_].append(reply_, item);
                } catch (const DecodeError& e) {
                    field_error_ = e.message;
                }
                return true;
        }
        return false;
    }

    // ---- The array form --------------------------------------------------------------------

    void item_start(size_t index, size_t offset) override {
        if (index == 0) refuse_container_tag(offset);
    }

    void item(size_t index, Value item) override {
        if (index == 0)
            take_variant(read_variant_name(item));
        else
            positional_.push_back(std::move(item));
    }

  private:
    // What becomes of the elements of the member being read.
    enum class Mode {
        Keep,    // held with the member (no tag yet, or a field that needs its whole value)
        Stream,  // decoded one by one into a list field
        Drop,    // not needed: an unknown member, or a failure already noted
    };

    const Variant& spec() const { return kVariants[*variant_]; }
    bool seen(size_t k) const { return seen_ & (uint64_t{1} << k); }

    std::vector<std::string_view> keys() const {
        std::vector<std::string_view> out;
        for (const Field& f : spec().fields)
            out.push_back(f.key);
        return out;
    }

    // A container as the tag is refused when it is met, before it is read.
    void refuse_container_tag(size_t offset) const {
        if (offset >= body_.size()) return;
        if (body_[offset] == '[')
            throw DecodeError{"invalid type: sequence, expected variant identifier", offset, true};
        if (body_[offset] == '{')
            throw DecodeError{"invalid type: map, expected variant identifier", offset, true};
    }

    static size_t read_variant_name(const Value& tag) {
        if (!tag.is_string()) json::invalid_type(tag, "variant identifier", opt);
        const size_t k = json::index_of(response_result_names, tag.text);
        if (k == response_result_names.size())
            json::fail(tag, json::unknown_variant_text(tag.text, response_result_names, opt));
        return k;
    }

    void take_variant(size_t variant) {
        variant_ = variant;
        reply_ = empty_reply(variant);
    }

    // A whole member, in arrival order; the first failure is noted and ends the collecting.
    void collect(const Member& m) {
        if (field_error_) return;
        const size_t k = field_index(spec(), m.key);
        if (k == kNoField) return;
        try {
            if (seen(k)) json::fail(m.value, "duplicate field `" + m.key + "`");
            seen_ |= uint64_t{1} << k;
            spec().fields[k].read(reply_, m.value);
        } catch (const DecodeError& e) {
            field_error_ = e.message;
        }
    }

    void read_positional_fields(const Value& root) {
        const std::string shape = "struct variant Response::" + std::string(spec().name);
        json::walk_array_form(root, positional_, spec().fields.size(), spec().required, shape,
                              [&](size_t k, const Value& v) { spec().fields[k].read(reply_, v); });
    }

    std::string_view body_;
    std::optional<size_t> variant_;
    bool tag_seen_ = false;
    Response reply_;
    uint64_t seen_ = 0;
    std::optional<std::string> field_error_;
    std::vector<Member> early_members_;
    std::vector<Value> positional_;
    Mode mode_ = Mode::Keep;
    size_t streamed_ = 0;
};

}  // namespace

Response decode_reply(std::string_view body) {
    return ReplyReader(body).read();
}

}  // namespace wm::gui
