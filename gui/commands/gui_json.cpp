#include "gui/commands/gui_json.hpp"

#include "core/model_json.hpp"

namespace wm::gui {

using json::Writer;

void compact_status_field(Writer& w, std::string_view status) {
    w.field_string("status", status);
}

std::string gui_status_json(const response::Status& s, const UpdateVerdict& verdict,
                            size_t size_hint) {
    Writer w;
    w.reserve(size_hint + 128);
    w.begin_object();
    w.key("active");
    w.begin_array();
    for (const ActiveBlock& a : s.active)
        write_active_block(w, a);
    w.end_array();
    w.field_u64("now_unix", s.now_unix);
    w.field_bool("password_set", s.password_set);
    w.field_bool("unlocked", s.unlocked);
    w.key("allowance");
    w.begin_array();
    for (const AllowanceStatus& a : s.allowance)
        write_allowance_status(w, a);
    w.end_array();
    w.key("allowance_used");
    w.begin_array();
    for (const AllowanceLedger& l : s.allowance_used)
        write_allowance_ledger(w, l);
    w.end_array();
    compact_pomodoro_field(w, s.pomodoro);
    compact_settings_field(w, s.settings);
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
    w.key("totals");
    write_lifetime_totals(w, u.totals);
    w.key("sessions");
    w.begin_array();
    for (const FocusSession& s : u.sessions)
        write_focus_session(w, s);
    w.end_array();
    w.key("days");
    w.begin_array();
    for (const DayStat& d : u.days)
        write_day_stat(w, d);
    w.end_array();
    w.field_u64("current_streak", u.current_streak);
    w.field_u64("longest_streak", u.longest_streak);
    w.end_object();
    return w.take();
}

std::string app_env_json(const AppEnv& env) {
    Writer w;
    w.begin_object();
    w.field_bool("appimage", env.appimage);
    w.field_string("gui_version", env.gui_version);
    w.field_bool("packaged_daemon", env.packaged_daemon);
    w.field_bool("local_daemon", env.local_daemon);
    w.end_object();
    return w.take();
}

std::string blocks_json(const std::vector<Block>& blocks, size_t size_hint) {
    Writer w;
    w.reserve(size_hint);
    w.begin_array();
    for (const Block& b : blocks)
        write_block(w, b);
    w.end_array();
    return w.take();
}

std::string schedules_json(const std::vector<Schedule>& schedules, size_t size_hint) {
    Writer w;
    w.reserve(size_hint);
    w.begin_array();
    for (const Schedule& s : schedules)
        write_schedule(w, s);
    w.end_array();
    return w.take();
}

std::string string_json(std::string_view text) {
    std::string out;
    json::append_string_literal(out, text);
    return out;
}

}  // namespace wm::gui
