#include "core/protocol.hpp"

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/model_json.hpp"

namespace wm {

using json::TagSplit;
using json::Value;
using json::Writer;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Request bodies can carry passwords: no reading error may quote them.
constexpr json::DecodeOptions kRequestOptions{.numeric_tags = false, .redact = true};

// Reads a variant's fields from what `split` left. In the array form every field (optional ones
// too) must be given; in the object form the first absent one of `required` is refused.
template <size_t N, class OnKey>
void read_fields(const Value& whole, const TagSplit& split,
                 const std::array<std::string_view, N>& keys, std::string_view variant,
                 std::initializer_list<size_t> required, OnKey&& on_key) {
    const uint64_t seen =
        json::walk_payload(whole, split, keys, variant, N, kRequestOptions, on_key);
    if (!split.array_form) json::require_fields(whole, seen, keys, required);
}

template <class Variant>
Request read_block_request(const Value& v, const TagSplit& split, std::string_view variant) {
    static constexpr std::array<std::string_view, 1> keys{"block"};
    Variant r;
    read_fields(v, split, keys, variant, {0},
                [&](size_t, const Value& x) { r.block = deserialize_block(x, kRequestOptions); });
    return r;
}

template <class Variant>
Request read_schedule_request(const Value& v, const TagSplit& split, std::string_view variant) {
    static constexpr std::array<std::string_view, 1> keys{"schedule"};
    Variant r;
    read_fields(v, split, keys, variant, {0}, [&](size_t, const Value& x) {
        r.schedule = deserialize_schedule(x, kRequestOptions);
    });
    return r;
}

template <class Variant>
Request read_id_request(const Value& v, const TagSplit& split, std::string_view key,
                        std::string_view variant, uint64_t Variant::*field) {
    const std::array<std::string_view, 1> keys{key};
    Variant r;
    read_fields(v, split, keys, variant, {0},
                [&](size_t, const Value& x) { r.*field = json::expect_u64(x, kRequestOptions); });
    return r;
}

template <class Variant>
Request read_unit_request(const Value& v, const TagSplit& split) {
    json::walk_unit_payload(v, split, kRequestOptions);
    return Variant{};
}

Request read_request(const Value& v) {
    const auto& opt = kRequestOptions;
    const TagSplit split =
        json::split_kind_tag(v, "method", request_method_names, "Request", false, opt);
    using namespace request;
    switch (split.index) {
        case 0:
            return read_block_request<AddBlock>(v, split, "struct variant Request::AddBlock");
        case 1:
            return read_block_request<UpdateBlock>(v, split, "struct variant Request::UpdateBlock");
        case 2:
            return read_id_request<DeleteBlock>(
                v, split, "id", "struct variant Request::DeleteBlock", &DeleteBlock::id);
        case 3:
            return read_unit_request<ListBlocks>(v, split);
        case 4:
            return read_unit_request<GetStatus>(v, split);
        case 5: {
            static constexpr std::array<std::string_view, 2> keys{"id", "duration_secs"};
            StartBlock r;
            read_fields(v, split, keys, "struct variant Request::StartBlock", {0, 1},
                        [&](size_t k, const Value& x) {
                            (k == 0 ? r.id : r.duration_secs) = json::expect_u64(x, opt);
                        });
            return r;
        }
        case 6:
            return read_unit_request<CancelBlock>(v, split);
        case 7: {
            static constexpr std::array<std::string_view, 3> keys{"block_id", "secs", "challenge"};
            TakeBreak r;
            read_fields(v, split, keys, "struct variant Request::TakeBreak", {0, 1},
                        [&](size_t k, const Value& x) {
                            if (k == 0)
                                r.block_id = json::expect_u64(x, opt);
                            else if (k == 1)
                                r.secs = json::expect_u64(x, opt);
                            else
                                r.challenge = json::expect_opt_string(x, opt);
                        });
            return r;
        }
        case 8:
            return read_id_request<GetBreakChallenge>(v, split, "block_id",
                                                      "struct variant Request::GetBreakChallenge",
                                                      &GetBreakChallenge::block_id);
        case 9:
            return read_schedule_request<AddSchedule>(v, split,
                                                      "struct variant Request::AddSchedule");
        case 10:
            return read_schedule_request<UpdateSchedule>(v, split,
                                                         "struct variant Request::UpdateSchedule");
        case 11:
            return read_id_request<DeleteSchedule>(
                v, split, "id", "struct variant Request::DeleteSchedule", &DeleteSchedule::id);
        case 12:
            return read_unit_request<ListSchedules>(v, split);
        case 13: {
            static constexpr std::array<std::string_view, 2> keys{"old", "new"};
            SetPassword r;
            read_fields(v, split, keys, "struct variant Request::SetPassword", {},
                        [&](size_t k, const Value& x) {
                            (k == 0 ? r.old_password : r.new_password) =
                                json::expect_opt_string(x, opt);
                        });
            return r;
        }
        case 14: {
            static constexpr std::array<std::string_view, 1> keys{"password"};
            Unlock r;
            read_fields(v, split, keys, "struct variant Request::Unlock", {0},
                        [&](size_t, const Value& x) { r.password = json::expect_string(x, opt); });
            return r;
        }
        case 15:
            return read_unit_request<GetUsageStats>(v, split);
        case 16: {
            static constexpr std::array<std::string_view, 4> keys{"block_id", "focus_secs",
                                                                  "break_secs", "cycles"};
            StartPomodoro r;
            read_fields(v, split, keys, "struct variant Request::StartPomodoro", {0, 1, 2, 3},
                        [&](size_t k, const Value& x) {
                            switch (k) {
                                case 0:
                                    r.block_id = json::expect_u64(x, opt);
                                    break;
                                case 1:
                                    r.focus_secs = json::expect_u64(x, opt);
                                    break;
                                case 2:
                                    r.break_secs = json::expect_u64(x, opt);
                                    break;
                                case 3:
                                    r.cycles = json::expect_u32(x, opt);
                                    break;
                            }
                        });
            return r;
        }
        case 17:
            return read_unit_request<StopPomodoro>(v, split);
        case 18: {
            static constexpr std::array<std::string_view, 1> keys{"settings"};
            SetSettings r;
            read_fields(v, split, keys, "struct variant Request::SetSettings", {0},
                        [&](size_t, const Value& x) { r.settings = deserialize_settings(x, opt); });
            return r;
        }
    }
    json::fail(v, "unknown method");
}

}  // namespace

Request deserialize_request(std::string_view body) {
    return json::decode_document(body, [](const Value& v) { return read_request(v); });
}

std::string serialize_request(const Request& request) {
    Writer w;
    w.begin_object();
    w.field_string("method", method_name(request));
    using namespace request;
    std::visit(Overloaded{
                   [&](const AddBlock& r) {
                       w.key("block");
                       write_block(w, r.block);
                   },
                   [&](const UpdateBlock& r) {
                       w.key("block");
                       write_block(w, r.block);
                   },
                   [&](const DeleteBlock& r) { w.field_u64("id", r.id); },
                   [&](const StartBlock& r) {
                       w.field_u64("id", r.id);
                       w.field_u64("duration_secs", r.duration_secs);
                   },
                   [&](const TakeBreak& r) {
                       w.field_u64("block_id", r.block_id);
                       w.field_u64("secs", r.secs);
                       w.field_opt_string("challenge", r.challenge);
                   },
                   [&](const GetBreakChallenge& r) { w.field_u64("block_id", r.block_id); },
                   [&](const AddSchedule& r) {
                       w.key("schedule");
                       write_schedule(w, r.schedule);
                   },
                   [&](const UpdateSchedule& r) {
                       w.key("schedule");
                       write_schedule(w, r.schedule);
                   },
                   [&](const DeleteSchedule& r) { w.field_u64("id", r.id); },
                   [&](const SetPassword& r) {
                       w.field_opt_string("old", r.old_password);
                       w.field_opt_string("new", r.new_password);
                   },
                   [&](const Unlock& r) { w.field_string("password", r.password); },
                   [&](const StartPomodoro& r) {
                       w.field_u64("block_id", r.block_id);
                       w.field_u64("focus_secs", r.focus_secs);
                       w.field_u64("break_secs", r.break_secs);
                       w.field_u64("cycles", r.cycles);
                   },
                   [&](const SetSettings& r) { compact_settings_field(w, r.settings); },
                   [&](const auto&) {},
               },
               request);
    w.end_object();
    return w.take();
}

void write_usage_stats_fields(Writer& w, const response::UsageStats& stats) {
    w.key("totals");
    write_lifetime_totals(w, stats.totals);
    w.field_list("sessions", stats.sessions, write_focus_session);
    w.field_list("days", stats.days, write_day_stat);
    w.field_u64("current_streak", stats.current_streak);
    w.field_u64("longest_streak", stats.longest_streak);
}

void serialize_response(const Response& response, std::string& out) {
    Writer w;
    w.begin_object();
    w.field_string("result", response_result_names[response.index()]);
    std::visit(
        Overloaded{
            [&](const response::Ok&) {},
            [&](const response::Blocks& r) { w.field_list("blocks", r.blocks, write_block); },
            [&](const response::Status& r) {
                w.field_list("active", r.active, write_active_block);
                w.field_u64("now_unix", r.now_unix);
                w.field_bool("password_set", r.password_set);
                w.field_bool("unlocked", r.unlocked);
                w.field_list("allowance_used", r.allowance_used, write_allowance_ledger);
                w.field_list("allowance", r.allowance, write_allowance_status);
                compact_pomodoro_field(w, r.pomodoro);
                compact_settings_field(w, r.settings);
                w.field_bool("instant_breaks_degraded", r.instant_breaks_degraded);
                compact_health_field(w, r.health);
            },
            [&](const response::Added& r) { w.field_u64("id", r.id); },
            [&](const response::Schedules& r) {
                w.field_list("schedules", r.schedules, write_schedule);
            },
            [&](const response::BreakChallenge& r) { w.field_string("text", r.text); },
            [&](const response::UsageStats& r) { write_usage_stats_fields(w, r); },
            [&](const response::Error& r) { w.field_string("message", r.message); },
        },
        response);
    w.end_object();
    out += w.text();
}

}  // namespace wm
