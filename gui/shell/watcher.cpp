#include "gui/shell/watcher.hpp"

namespace wm::gui {

std::string active_tooltip(size_t count) {
    return "Wrenmoore \u2014 " + std::to_string(count) + " active";
}

bool needs_lock_probe(bool host_present, bool window_hidden) {
    return !host_present && window_hidden;
}

TrayActions tray_pass(WatcherState& s, const StatusNotifierProbe& probe, bool window_hidden,
                      std::optional<bool> lock, bool tray_reset_failed) {
    TrayActions actions;
    const bool host = probe.host_registered;
    if (host) window_hidden = false;

    if (!host && window_hidden && lock != true) {
        if (s.host_gone_ticks < 255) ++s.host_gone_ticks;
        const uint8_t threshold = lock == false ? 2 : 3;
        if (s.host_gone_ticks >= threshold) actions.rescue_window = true;
    } else {
        s.host_gone_ticks = 0;
    }

    auto attempt = [&] {
        if (s.registration_attempts <= 2) {
            ++s.registration_attempts;
            actions.start_reset = true;
        } else {
            s.registration_given_up = true;
            actions.gave_up = true;
        }
    };

    if (s.previous_host != true) {
        if (!host) {
            s.registration_attempts = 0;
            s.registration_given_up = false;
        } else if (s.previous_host == false) {
            s.registration_attempts = 1;
            s.registration_given_up = false;
            actions.start_reset = true;
        }
    } else if (!host) {
        s.registration_attempts = 0;
        s.registration_given_up = false;
    } else if (!s.registration_given_up) {
        if (tray_reset_failed) {
            attempt();
        } else if (probe.item_registered == true) {
            s.registration_attempts = 0;
        } else if (probe.item_registered == false) {
            attempt();
        }
    }
    s.previous_host = host;
    return actions;
}

std::optional<std::string_view> blocking_problem(const response::Status& status) {
    if (status.health.daemon_version.empty()) return std::nullopt;
    if (status.health.last_error) return kHostsProblem;
    if (status.health.nft.kind == NftStatus::Kind::Failed) {
        for (const ActiveBlock& a : status.active)
            if (!a.block.domains.empty()) return kDohProblem;
    }
    return std::nullopt;
}

StatusActions status_pass(WatcherState& s, const response::Status* status) {
    StatusActions actions;
    if (!status) {
        actions.tooltip = kTooltipUnreachable;
        return actions;
    }
    std::map<uint64_t, std::string> current;
    for (const ActiveBlock& a : status->active)
        current[a.block.id] = a.block.name;
    const std::optional<std::string_view> problem = blocking_problem(*status);

    actions.tooltip =
        current.empty() ? std::string(kTooltipNoBlocks) : active_tooltip(current.size());

    if (status->settings.notifications) {
        if (s.previous_blocks) {
            for (const auto& [id, name] : current)
                if (!s.previous_blocks->contains(id))
                    actions.notices.push_back({"Block started", name});
            for (const auto& [id, name] : *s.previous_blocks)
                if (!current.contains(id)) actions.notices.push_back({"Block ended", name});
        }
        if (problem && s.problem_state == false)
            actions.notices.push_back({"Wrenmoore: blocking problem", std::string(*problem)});
    }
    s.previous_blocks = std::move(current);
    s.problem_state = problem.has_value();
    return actions;
}

}  // namespace wm::gui
