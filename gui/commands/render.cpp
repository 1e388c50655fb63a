#include "gui/commands/render.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/text.hpp"

namespace wm::gui {

namespace {

// Appends renderings to one line. A record is "Name { field: value, ... }", a variant without
// fields its name alone.
class Line {
  public:
    std::string take() { return std::move(out_); }

    void value(uint64_t n) { out_ += std::to_string(n); }
    void value(uint32_t n) { out_ += std::to_string(n); }
    void value(uint16_t n) { out_ += std::to_string(n); }
    void value(uint8_t n) { out_ += std::to_string(n); }
    void value(int64_t n) { out_ += std::to_string(n); }
    void value(bool b) { out_ += b ? "true" : "false"; }
    void value(const std::string& s) { out_ += debug_quoted(s); }

    template <class T>
    void value(const std::optional<T>& o) {
        if (!o) {
            out_ += "None";
            return;
        }
        out_ += "Some(";
        value(*o);
        out_ += ')';
    }

    template <class T>
    void value(const std::vector<T>& list) {
        out_ += '[';
        for (size_t k = 0; k < list.size(); ++k) {
            if (k > 0) out_ += ", ";
            value(list[k]);
        }
        out_ += ']';
    }

    void value(const AppMatcher& m) {
        static constexpr std::array<std::string_view, 3> names{"ExePath", "Basename", "Cmdline"};
        const auto k = static_cast<size_t>(m.kind);
        open(names[k]);
        field(matcher_text_keys[k], m.text);
        close();
    }

    void value(const AllowancePolicy& p) {
        switch (p.kind) {
            case PolicyKind::Disabled:
                out_ += "Disabled";
                return;
            case PolicyKind::PerDay:
                open("PerDay");
                field("secs", p.secs);
                break;
            case PolicyKind::RollingWindow:
                open("RollingWindow");
                field("secs", p.secs);
                field("window_secs", p.window_secs);
                break;
            case PolicyKind::PerBreak:
                open("PerBreak");
                field("secs", p.secs);
                break;
        }
        close();
    }

    void value(LockMode m) {
        static constexpr std::array<std::string_view, 3> names{"Unlocked", "PasswordBreaks",
                                                               "ChallengeBreaks"};
        out_ += names[static_cast<size_t>(m)];
    }

    void value(const Originator& o) {
        switch (o.kind) {
            case OriginatorKind::Manual:
                out_ += "Manual";
                return;
            case OriginatorKind::Schedule:
                open("Schedule");
                field("schedule_id", o.schedule_id);
                close();
                return;
            case OriginatorKind::Pomodoro:
                out_ += "Pomodoro";
                return;
        }
    }

    void value(SessionOrigin o) {
        static constexpr std::array<std::string_view, 3> names{"Manual", "Schedule", "Pomodoro"};
        out_ += names[static_cast<size_t>(o)];
    }

    void value(PomodoroPhase p) { out_ += p == PomodoroPhase::Focus ? "Focus" : "Break"; }

    void value(InstallKind k) {
        static constexpr std::array<std::string_view, 3> names{"Package", "Local", "Unknown"};
        out_ += names[static_cast<size_t>(k)];
    }

    void value(ProxyState s) {
        static constexpr std::array<std::string_view, 4> names{"Holding", "Degraded", "Off",
                                                               "Unknown"};
        out_ += names[static_cast<size_t>(s)];
    }

    void value(PolicyFailKind k) {
        static constexpr std::array<std::string_view, 6> names{
            "Unsupported", "ReadOnlyFs", "NotJson", "Symlink", "Io", "Unknown"};
        out_ += names[static_cast<size_t>(k)];
    }

    void value(const NftStatus& s) {
        static constexpr std::array<std::string_view, 5> names{"Ok", "Failed", "StaleTable",
                                                               "NotApplicable", "Unknown"};
        const auto k = static_cast<size_t>(s.kind);
        if (s.kind != NftStatus::Kind::Failed && s.kind != NftStatus::Kind::StaleTable) {
            out_ += names[k];
            return;
        }
        open(names[k]);
        field("reason", s.reason);
        close();
    }

    void value(const HostsLockStatus& s) {
        static constexpr std::array<std::string_view, 4> names{"Locked", "Unlocked",
                                                               "NotApplicable", "Unknown"};
        const auto k = static_cast<size_t>(s.kind);
        if (s.kind != HostsLockStatus::Kind::Unlocked) {
            out_ += names[k];
            return;
        }
        open(names[k]);
        field("reason", s.reason);
        close();
    }

    void value(const BrowserPolicyState& s) {
        static constexpr std::array<std::string_view, 5> names{"NotInstalled", "Written", "Merged",
                                                               "Failed", "Unknown"};
        const auto k = static_cast<size_t>(s.kind);
        if (s.kind != BrowserPolicyState::Kind::Failed) {
            out_ += names[k];
            return;
        }
        open(names[k]);
        field("kind", s.fail_kind);
        field("reason", s.reason);
        close();
    }

    void value(const Block& b) {
        open("Block");
        field("id", b.id);
        field("name", b.name);
        field("domains", b.domains);
        field("apps", b.apps);
        field("allowance_secs_per_day", b.allowance_secs_per_day);
        field("allowance", b.allowance);
        field("lock", b.lock);
        close();
    }

    void value(const ActiveBlock& a) {
        open("ActiveBlock");
        field("block", a.block);
        field("started_at_unix", a.started_at_unix);
        field("ends_at_unix", a.ends_at_unix);
        field("originator", a.originator);
        field("break_until_unix", a.break_until_unix);
        field("apps_enforced", a.apps_enforced);
        field("lock", a.lock);
        field("allowance", a.allowance);
        close();
    }

    void value(const Schedule& s) {
        open("Schedule");
        field("id", s.id);
        field("name", s.name);
        field("block_id", s.block_id);
        field("days", s.days);
        field("start_minute", s.start_minute);
        field("duration_minutes", s.duration_minutes);
        field("enabled", s.enabled);
        close();
    }

    void value(const Settings& s) {
        open("Settings");
        field("notifications", s.notifications);
        field("instant_breaks", s.instant_breaks);
        close();
    }

    void value(const AllowanceLedger& l) {
        open("AllowanceLedger");
        field("block_id", l.block_id);
        field("day", l.day);
        field("used_secs", l.used_secs);
        close();
    }

    void value(const AllowanceView& v) {
        open("AllowanceView");
        field("budget_secs", v.budget_secs);
        field("remaining_secs", v.remaining_secs);
        field("next_free_unix", v.next_free_unix);
        field("next_free_secs", v.next_free_secs);
        close();
    }

    void value(const AllowanceStatus& s) {
        open("AllowanceStatus");
        field("block_id", s.block_id);
        field("policy", s.policy);
        field("view", s.view);
        close();
    }

    void value(const FocusSession& s) {
        open("FocusSession");
        field("block_id", s.block_id);
        field("name", s.name);
        field("started_at_unix", s.started_at_unix);
        field("ended_at_unix", s.ended_at_unix);
        field("origin", s.origin);
        field("duration_secs", s.duration_secs);
        close();
    }

    void value(const DayStat& d) {
        open("DayStat");
        field("day", d.day);
        field("focus_secs", d.focus_secs);
        field("sessions_completed", d.sessions_completed);
        field("breaks_taken", d.breaks_taken);
        field("break_secs", d.break_secs);
        field("breaks_refused", d.breaks_refused);
        field("app_kills", d.app_kills);
        close();
    }

    void value(const LifetimeTotals& t) {
        open("LifetimeTotals");
        field("focus_secs", t.focus_secs);
        field("sessions", t.sessions);
        field("app_kills", t.app_kills);
        field("breaks_refused", t.breaks_refused);
        close();
    }

    void value(const PomodoroStatus& p) {
        open("PomodoroStatus");
        field("block_id", p.block_id);
        field("phase", p.phase);
        field("phase_ends_unix", p.phase_ends_unix);
        field("cycle_index", p.cycle_index);
        field("cycles_total", p.cycles_total);
        close();
    }

    void value(const BrowserPolicyStatus& s) {
        open("BrowserPolicyStatus");
        field("browser", s.browser);
        field("path", s.path);
        field("state", s.state);
        field("since_unix", s.since_unix);
        close();
    }

    void value(const Health& h) {
        open("Health");
        field("daemon_version", h.daemon_version);
        field("daemon_exe", h.daemon_exe);
        field("install_kind", h.install_kind);
        field("nft", h.nft);
        field("hosts", h.hosts);
        field("hosts_reapplies", h.hosts_reapplies);
        field("nft_reinstalls", h.nft_reinstalls);
        field("proxy", h.proxy);
        field("browser_policies", h.browser_policies);
        field("startup_notes", h.startup_notes);
        field("last_error", h.last_error);
        field("last_error_unix", h.last_error_unix);
        close();
    }

    void value(const response::Ok&) { out_ += "Ok"; }

    void value(const response::Blocks& r) {
        open("Blocks");
        field("blocks", r.blocks);
        close();
    }

    void value(const response::Status& s) {
        open("Status");
        field("active", s.active);
        field("now_unix", s.now_unix);
        field("password_set", s.password_set);
        field("unlocked", s.unlocked);
        field("allowance_used", s.allowance_used);
        field("allowance", s.allowance);
        field("pomodoro", s.pomodoro);
        field("settings", s.settings);
        field("instant_breaks_degraded", s.instant_breaks_degraded);
        field("health", s.health);
        close();
    }

    void value(const response::Added& r) {
        open("Added");
        field("id", r.id);
        close();
    }

    void value(const response::Schedules& r) {
        open("Schedules");
        field("schedules", r.schedules);
        close();
    }

    void value(const response::BreakChallenge& r) {
        open("BreakChallenge");
        field("text", r.text);
        close();
    }

    void value(const response::UsageStats& r) {
        open("UsageStats");
        field("totals", r.totals);
        field("sessions", r.sessions);
        field("days", r.days);
        field("current_streak", r.current_streak);
        field("longest_streak", r.longest_streak);
        close();
    }

    void value(const response::Error& r) {
        open("Error");
        field("message", r.message);
        close();
    }

  private:
    void open(std::string_view name) {
        out_ += name;
        out_ += " { ";
        fields_.push_back(0);
    }

    template <class T>
    void field(std::string_view name, const T& v) {
        if (fields_.back()++ > 0) out_ += ", ";
        out_ += name;
        out_ += ": ";
        value(v);
    }

    void close() {
        fields_.pop_back();
        out_ += " }";
    }

    std::string out_;
    std::vector<size_t> fields_;  // fields written so far, per open record
};

template <class T>
std::string render(const T& v) {
    Line line;
    line.value(v);
    return line.take();
}

}  // namespace

std::string diagnostic_text(const Response& reply) {
    return std::visit([](const auto& r) { return render(r); }, reply);
}

std::string diagnostic_text(const Block& block) {
    return render(block);
}

std::string diagnostic_text(const ActiveBlock& active) {
    return render(active);
}

std::string diagnostic_text(const Health& health) {
    return render(health);
}

std::string unexpected_response_text(const Response& reply) {
    return "unexpected response: " + diagnostic_text(reply);
}

}  // namespace wm::gui
