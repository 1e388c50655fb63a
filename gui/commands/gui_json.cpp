/*
 * Turns replies, release-check state and environment data into JSON text for the page. Each
 * function that returns a string fills a writer of its own and empties it with take(), so no state
 * is shared between calls. Field layouts come from shared record tables, so a change there changes
 * this output too.
 */
#include "gui/commands/gui_json.hpp"

#include "core/model_json.hpp"
#include "gui/commands/gui_records.hpp"

namespace wm::gui {

using json::Writer;

// Adds one member to the caller's writer, which must already be inside an open object.
void compact_status_field(Writer& w, std::string_view status) {
    w.field_string("status", status);
}

std::string gui_status_json(const response::Status& s, const UpdateVerdict& verdict,
                            size_t size_hint) {
    Writer w;
    // The reply's length does not cover the "update" entry added below, hence the extra room; a
    // hint of 0 still reserves 128.
    w.reserve(size_hint + 128);
    w.begin_object();
    // The list writer emits only the array, so its key has to be written first.
    w.key("active");
    json::List<json::RecordKind<active_block_record>>::write(w, s.active);
    w.field_u64("now_unix", s.now_unix);
    w.field_bool("password_set", s.password_set);
    w.field_bool("unlocked", s.unlocked);
    w.field_list("allowance", s.allowance, write_allowance_status);
    w.key("allowance_used");
    json::List<json::RecordKind<allowance_ledger_record>>::write(w, s.allowance_used);
    compact_pomodoro_field(w, s.pomodoro);
    w.key("settings");
    settings_record.write(w, s.settings);
    w.field_bool("instant_breaks_degraded", s.instant_breaks_degraded);
    compact_health_field(w, s.health);
    compact_update_field(w, verdict);
    w.end_object();
    return w.take();
}

std::string usage_stats_json(const response::UsageStats& u, size_t size_hint) {
    Writer w;
    w.reserve(size_hint);
    w.begin_object();
    // Writes members only, so the braces are opened and closed here.
    write_usage_stats_fields(w, u);
    w.end_object();
    return w.take();
}

std::string app_env_json(const AppEnv& env) {
    Writer w;
    // The record writes its own braces, unlike the usage fields above.
    records::app_env_record.write(w, env);
    return w.take();
}

std::string blocks_json(const std::vector<Block>& blocks, size_t size_hint) {
    Writer w;
    w.reserve(size_hint);
    json::List<json::RecordKind<block_record>>::write(w, blocks);
    return w.take();
}

std::string schedules_json(const std::vector<Schedule>& schedules, size_t size_hint) {
    Writer w;
    w.reserve(size_hint);
    json::List<json::RecordKind<schedule_record>>::write(w, schedules);
    return w.take();
}

std::string string_json(std::string_view text) {
    std::string out;
    json::append_string_literal(out, text);
    return out;
}

}  // namespace wm::gui
