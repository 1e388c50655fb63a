// A reply frame body as a `Response`: the envelope (the member "result", or the first element of
// the array form) first, then the variant's fields from the members kept beside it.

#include "gui/commands/reply_decode.hpp"

#include "core/error.hpp"
#include "gui/commands/reply_decode_internal.hpp"

namespace wm::gui {

using detail::bit;
using json::DecodeError;
using json::Member;

namespace {

constexpr std::array<std::string_view, 8> kVariantNames{
    "Ok", "Blocks", "Status", "Added", "Schedules", "BreakChallenge", "UsageStats", "Error"};

// What the envelope leaves for the fields: the variant and the members (object form) or the
// elements (array form) beside the tag.
struct Envelope {
    size_t variant = 0;
    bool array_form = false;
    std::vector<const Member*> members;
    std::vector<const Value*> items;
};

size_t read_variant_name(const Value& tag) {
    if (!tag.is_string()) {
        // A container is refused when it is met, before it is read.
        DecodeError e{
            "invalid type: " + json::describe(tag, reply_options) + ", expected variant identifier",
            tag.end, true};
        if (tag.is_array() || tag.is_object()) e.offset = tag.begin;
        throw e;
    }
    const size_t k = json::index_of(response_result_names, tag.text);
    if (k == response_result_names.size())
        json::fail(tag, json::unknown_variant_text(tag.text, response_result_names, reply_options));
    return k;
}

Envelope split_envelope(const Value& root) {
    Envelope env;
    if (root.is_object()) {
        bool tagged = false;
        for (const Member& m : root.members) {
            if (m.key != "result") {
                env.members.push_back(&m);
                continue;
            }
            if (tagged) json::fail_after_key(m, "duplicate field `result`");
            tagged = true;
            env.variant = read_variant_name(m.value);
        }
        if (!tagged) json::fail(root, "missing field `result`");
        return env;
    }
    if (root.is_array()) {
        if (root.items.empty()) json::fail(root, "missing field `result`");
        env.array_form = true;
        env.variant = read_variant_name(root.items[0]);
        for (size_t k = 1; k < root.items.size(); ++k)
            env.items.push_back(&root.items[k]);
        return env;
    }
    json::invalid_type(root, "internally tagged enum Response", reply_options);
}

// The fields of one variant: `keys` in declaration order, the first `required` of them
// required. Object form: kept members in arrival order, unknown names skipped.
template <size_t N, class OnField>
void read_fields(const Value& root, const Envelope& env,
                 const std::array<std::string_view, N>& keys, size_t required, OnField&& on_field) {
    if (env.array_form) {
        const std::string shape =
            "struct variant Response::" + std::string(kVariantNames[env.variant]);
        detail::read_array_form(root, env.items, N, required, shape, on_field);
        return;
    }
    uint64_t seen = 0;
    for (const Member* m : env.members) {
        const size_t k = json::index_of(keys, m->key);
        if (k == N) continue;
        if (seen & bit(k)) json::fail(m->value, "duplicate field `" + m->key + "`");
        seen |= bit(k);
        on_field(k, m->value);
    }
    detail::require_leading(root, seen, keys, required);
}

constexpr DecodeOptions opt = reply_options;

response::Status read_status(const Value& root, const Envelope& env) {
    static constexpr std::array<std::string_view, 10> keys{
        "active",   "now_unix",       "password_set",
        "unlocked", "allowance_used", "allowance",
        "pomodoro", "settings",       "instant_breaks_degraded",
        "health"};
    response::Status s;
    read_fields(root, env, keys, 2, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                s.active = deserialize_active_block_list(x, opt);
                break;
            case 1:
                s.now_unix = json::expect_u64(x, opt);
                break;
            case 2:
                s.password_set = json::expect_bool(x, opt);
                break;
            case 3:
                s.unlocked = json::expect_bool(x, opt);
                break;
            case 4:
                s.allowance_used = deserialize_allowance_ledger_list(x, opt);
                break;
            case 5:
                s.allowance = deserialize_allowance_status_list(x, opt);
                break;
            case 6:
                if (!x.is_null()) s.pomodoro = deserialize_pomodoro_status(x, opt);
                break;
            case 7:
                s.settings = deserialize_settings(x, opt);
                break;
            case 8:
                s.instant_breaks_degraded = json::expect_bool(x, opt);
                break;
            case 9:
                s.health = deserialize_health(x, opt);
                break;
        }
    });
    return s;
}

response::UsageStats read_usage_stats(const Value& root, const Envelope& env) {
    static constexpr std::array<std::string_view, 5> keys{"totals", "sessions", "days",
                                                          "current_streak", "longest_streak"};
    response::UsageStats u;
    read_fields(root, env, keys, 5, [&](size_t k, const Value& x) {
        switch (k) {
            case 0:
                u.totals = deserialize_lifetime_totals(x, opt);
                break;
            case 1:
                u.sessions = deserialize_focus_session_list(x, opt);
                break;
            case 2:
                u.days = deserialize_day_stat_list(x, opt);
                break;
            case 3:
                u.current_streak = json::expect_u32(x, opt);
                break;
            case 4:
                u.longest_streak = json::expect_u32(x, opt);
                break;
        }
    });
    return u;
}

// A variant whose one field is read by `read`.
template <class Read>
auto read_single(const Value& root, const Envelope& env, std::string_view key, Read&& read) {
    const std::array<std::string_view, 1> keys{key};
    decltype(read(root)) value{};
    read_fields(root, env, keys, 1, [&](size_t, const Value& x) { value = read(x); });
    return value;
}

Response read_variant(const Value& root, const Envelope& env) {
    switch (env.variant) {
        case 0:
            read_fields(root, env, std::array<std::string_view, 0>{}, 0,
                        [](size_t, const Value&) {});
            return response::Ok{};
        case 1:
            return response::Blocks{read_single(root, env, "blocks", [](const Value& x) {
                return detail::read_list<Block>(x, opt, [](const Value& b, const DecodeOptions& o) {
                    return deserialize_block(b, o);
                });
            })};
        case 2:
            return read_status(root, env);
        case 3:
            return response::Added{read_single(
                root, env, "id", [](const Value& x) { return json::expect_u64(x, opt); })};
        case 4:
            return response::Schedules{read_single(root, env, "schedules", [](const Value& x) {
                return deserialize_schedule_list(x, opt);
            })};
        case 5:
            return response::BreakChallenge{read_single(
                root, env, "text", [](const Value& x) { return json::expect_string(x, opt); })};
        case 6:
            return read_usage_stats(root, env);
        default:
            return response::Error{read_single(
                root, env, "message", [](const Value& x) { return json::expect_string(x, opt); })};
    }
}

}  // namespace

Response decode_reply(std::string_view body) {
    json::Value root;
    std::optional<json::SyntaxError> trailing;
    try {
        root = json::parse(body);
    } catch (const json::SyntaxError& e) {
        if (e.message != "trailing characters")
            throw Error(e.message + json::position_suffix(body, e.offset));
        // The value itself is judged before what follows it.
        trailing = e;
        root = json::parse(body.substr(0, e.offset - 1));
    }
    Envelope env;
    try {
        env = split_envelope(root);
    } catch (const DecodeError& e) {
        throw Error(json::positioned(body, e));
    }
    Response reply;
    try {
        reply = read_variant(root, env);
    } catch (const DecodeError& e) {
        throw Error(e.message);
    }
    if (trailing) throw Error(trailing->message + json::position_suffix(body, trailing->offset));
    return reply;
}

}  // namespace wm::gui
