/*
 * Decides what a watcher pass should do and returns it as an ordered list of effects, carrying out
 * none itself. tray_step handles the hidden window and the tray registration, status_step the
 * tooltip and notifications; they use separate fields of one WatcherState. The caller must keep
 * that state between passes, since both compare the present input with what earlier passes
 * recorded.
 */
#include "gui/shell/watcher.hpp"

namespace wm::gui {

std::string active_tooltip(size_t count) {
    return "Wrenmoore \u2014 " + std::to_string(count) + " active";
}

Effects tray_step(WatcherState& s, const TrayInputs& in) {
    Effects effects;
    const bool host = in.probe.host_registered;
    const bool hidden = !host && in.window_hidden;

    // Window rescue: the host stays away while the window is hidden and the session is not
    // reported as locked.
    if (!host && hidden && in.session_locked != true) {
        // Stops at 255 so that the counter cannot wrap to 0 and fall below the threshold again.
        if (s.host_gone_ticks < 255) ++s.host_gone_ticks;
        // Known to be unlocked, the window is shown on the second such pass in a row; with the
        // lock state unknown, on the third.
        const uint8_t threshold = in.session_locked == false ? 2 : 3;
        if (s.host_gone_ticks >= threshold) {
            effects.push_back(WriteLine{std::string(kRescueLine)});
            effects.push_back(ShowWindow{});
        }
    } else {
        s.host_gone_ticks = 0;
    }

    // Tray re-registration.
    auto attempt = [&] {
        // After the host returns the count is 1, so two retries follow (to 2, then 3) and the next
        // failure gives up. From 0, three are made first.
        if (s.registration_attempts <= 2) {
            ++s.registration_attempts;
            effects.push_back(StartTrayReset{});
        } else {
            s.registration_given_up = true;
            effects.push_back(WriteLine{std::string(kGiveUpLine)});
            effects.push_back(ShowWindowIfHidden{});
        }
    };
    if (!host) {
        s.registration_attempts = 0;
        s.registration_given_up = false;
    } else if (s.previous_host == false) {
        // The host has come, or come back: this registration counts as the first.
        s.registration_attempts = 1;
        s.registration_given_up = false;
        effects.push_back(StartTrayReset{});
    } else if (s.previous_host == true && !s.registration_given_up) {
        // A failed re-set outranks the probe. If the probe cannot tell whether the item is
        // registered, the count stays as it is.
        if (in.tray_reset_failed) {
            attempt();
        } else if (in.probe.item_registered == true) {
            s.registration_attempts = 0;
        } else if (in.probe.item_registered == false) {
            attempt();
        }
    }
    // Empty before the first pass, so a host already present then is only recorded, without a
    // re-set.
    s.previous_host = host;
    return effects;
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

Effects status_step(WatcherState& s, const response::Status* status) {
    // The state is left alone, so the next status is compared with the last one received.
    if (!status) return {SetTooltip{std::string(kTooltipUnreachable)}};

    Effects effects;
    std::map<uint64_t, std::string> current;
    for (const ActiveBlock& a : status->active)
        current[a.block.id] = a.block.name;  // a later entry with the same id wins
    const std::optional<std::string_view> problem = blocking_problem(*status);

    effects.push_back(SetTooltip{current.empty() ? std::string(kTooltipNoBlocks)
                                                 : active_tooltip(current.size())});
    if (status->settings.notifications) {
        // The first status only sets the baseline: blocks already running are not announced.
        if (s.previous_blocks) {
            for (const auto& [id, name] : current)
                if (!s.previous_blocks->contains(id))
                    effects.push_back(Notify{"Block started", name});
            for (const auto& [id, name] : *s.previous_blocks)
                if (!current.contains(id)) effects.push_back(Notify{"Block ended", name});
        }
        if (problem && s.problem_state == false)
            effects.push_back(Notify{"Wrenmoore: blocking problem", std::string(*problem)});
    }
    // Recorded even with notifications off, so turning them on later announces no old changes.
    s.previous_blocks = std::move(current);
    s.problem_state = problem.has_value();
    return effects;
}

std::chrono::steady_clock::time_point next_pass_due(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now) {
    due += kWatcherPeriod;
    if (due >= now) return due;
    const auto behind = now - due;
    // Rounds up to whole periods: due at 0 s and ended at 12 s, the next tick is 5 s, 7 s behind,
    // so 2 periods are added, giving 15 s.
    const auto missed = (behind + kWatcherPeriod - std::chrono::nanoseconds(1)) / kWatcherPeriod;
    return due + missed * kWatcherPeriod;
}

}  // namespace wm::gui
