/*
 * Ties the window, tray, commands and background tasks together. setup_app() builds them in
 * dependency order and then starts three coroutines on the runtime: a delayed reset of the tray
 * menu, the update check and the status watcher. Each watcher pass gathers inputs, lets tray_step
 * and status_step turn them into effects, and carries those out in order. The reset's outcome
 * returns to the watcher through a shared atomic flag. Coroutines ask the main loop for window and
 * tray state without blocking a worker.
 */
#include "gui/shell/shell.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gui/commands/client.hpp"
#include "gui/commands/commands_runtime.hpp"
#include "gui/services/bus_probes.hpp"
#include "gui/services/update_check.hpp"
#include "gui/shell/assets.hpp"
#include "gui/shell/host_bridge.hpp"

namespace wm::gui {

// Holds the outcome of the latest tray reset: record_tray_reset() writes it and each watcher pass
// reads it. It is atomic because those coroutines may run on different workers.
std::atomic<bool> tray_reset_failed{false};
// Once set, this is not cleared here, so later failures still raise the flag above but write no
// further line.
std::atomic<bool> tray_reset_error_reported{false};

namespace {

const std::string kMain(kMainWindowLabel);
const std::string kTray(kTrayId);
constexpr const char* kTrayImageName = "wrenmoore-tray-icon";

// The timer lives in this coroutine's frame and uses the caller's executor, so waiting holds no
// worker thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

void write_line(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// on_tray_menu_event() compares these ids literally: an id changed only here would leave its menu
// entry without effect.
Menu build_tray_menu() {
    return {{"show", "Show Wrenmoore"}, {"quit", "Quit"}};
}

TrayClickAction tray_click_action(const TrayPointerEvent& event, std::optional<bool> visible) {
    if (event.kind != TrayPointerEvent::Kind::Click ||
        event.button != TrayPointerEvent::Button::Left || !event.released)
        return TrayClickAction::None;
    // An empty `visible` does not equal true, so an unknown state leads to Show.
    return visible == true ? TrayClickAction::Hide : TrayClickAction::Show;
}

std::optional<std::string> record_tray_reset(const std::optional<std::string>& failure) {
    tray_reset_failed.store(failure.has_value());
    // The exchange is reached only on a failure, so a successful reset does not use up the single
    // report.
    if (!failure || tray_reset_error_reported.exchange(true)) return std::nullopt;
    return "wrenmoore-gui: could not re-set the tray menu: " + *failure;
}

Shell::Shell(Host& host, Runtime& runtime) : host_(host), runtime_(runtime) {}

Shell::~Shell() {
    cleanup();
}

void Shell::cleanup() {
    // An empty icon_dir_ means there is nothing to remove, which makes a repeated call harmless.
    // main() calls this explicitly because it leaves through std::_Exit, which runs no
    // destructors.
    if (icon_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
    icon_dir_.clear();
}

// The tray library takes its image by name from a directory: the window icon goes into a
// private one of this process.
std::optional<std::string> Shell::write_tray_image() {
    // g_mkdtemp_full replaces the X's inside the string itself, hence the writable data(). The
    // fallback builds a new template for the temporary directory.
    std::string dir = std::string(g_get_user_runtime_dir()) + "/wrenmoore-gui-XXXXXX";
    if (!g_mkdtemp_full(dir.data(), 0700)) {
        dir = std::string(g_get_tmp_dir()) + "/wrenmoore-gui-XXXXXX";
        if (!g_mkdtemp_full(dir.data(), 0700))
            return "cannot create a directory for the tray image";
    }
    // Recorded before the image is written, so that cleanup() removes the directory even when the
    // write fails.
    icon_dir_ = dir;
    const auto png = window_icon_png();
    std::ofstream out(icon_dir_ + "/" + kTrayImageName + ".png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) return "cannot write the tray image";
    return std::nullopt;
}

// Returns a text on the first step that fails and nothing on success. The order matters: the
// services are built on the store, the dispatcher on both, and the tray needs the image directory
// to be written first. The background tasks start last, when the window and tray they act on
// exist.
std::optional<std::string> Shell::setup_app() {
    store_ = load_update_store();
    services_ =
        std::make_unique<ServiceActions>(runtime_.executor(), runtime_.blocking_pool(), *store_);
    commands_ = std::make_unique<CommandDispatcher>(
        CommandContext{runtime_.executor(), runtime_.blocking_pool(), *store_, *services_});

    const WindowSpec window{kMain, "/index.html", "Wrenmoore", 900, 640, 600, 480};
    if (auto error = host_.create_window(window)) return error;
    // Until this line page_release_ is null, which is why show_main_window() tests it.
    page_release_ = std::make_unique<PageRelease>(host_, kMain);
#ifdef WM_GUI_TEST_HOOK
    test_hook_ = TestHook::start_from_environment(host_);
#endif

    const Menu menu = build_tray_menu();
    if (auto error = write_tray_image()) return error;
    const TraySpec tray{kTray, tray_indicator_id(), std::string(kTrayTooltipAtStart), menu};
    if (auto error = host_.create_tray(tray, icon_dir_, kTrayImageName)) {
        // A missing library ends up in stop_program with the loader's text; other tray failures go
        // back to the caller like any setup error.
        if (error->library_missing) stop_program(error->text);
        return error->text;
    }

    spawn_tray_reset();
    asio::co_spawn(runtime_.executor(), status_watch_task(), asio::detached);
    asio::co_spawn(runtime_.executor(), update_check_loop(runtime_.blocking_pool(), *store_),
                   asio::detached);
    return std::nullopt;
}

void Shell::invoke(const std::string& cmd, const std::string& args_json, CommandResponder respond) {
    // commands_ is null until setup_app() has made the dispatcher. An early command gets an
    // answer, so its caller is not left waiting.
    if (!commands_) {
        respond(false, "The application is still starting.");
        return;
    }
    // The closure copies `respond`, which keeps the original usable for the unknown-command reply
    // when the dispatcher returns false.
    auto answer = [respond](CommandReply reply) { respond(reply.ok, std::move(reply.text)); };
    if (!commands_->invoke(cmd, args_json, answer)) respond(false, "Unknown command " + cmd + ".");
}

void Shell::on_single_instance() {
    show_main_window();
}

bool Shell::on_close_requested(const std::string&) {
    // Hide only where a tray host can bring the window back; a probe that fails means no host.
    if (probe_status_notifier().host_registered) {
        host_.hide_window(kMain);
        // Starts the countdown to releasing the page; show_main_window() ends it through
        // window_shown().
        page_release_->window_hidden();
        write_line("wrenmoore-gui: close requested: hiding to the tray");
        return true;
    }
    write_line("wrenmoore-gui: close requested: quitting, no StatusNotifier host to hide to");
    return false;
}

void Shell::on_tray_menu_event(const std::string& id) {
    if (id == "show") {
        show_main_window();
    } else if (id == "quit") {
        host_.exit(0);
    }
}

void Shell::show_main_window() {
    // Both resizability requests are made, off first: the window ends resizable.
    host_.show_window(kMain);
    // Cancels a pending release and asks the host to restore the page. The test covers a second
    // start that arrives before setup_app() has run.
    if (page_release_) page_release_->window_shown();
    host_.set_window_resizable(kMain, false);
    host_.set_window_resizable(kMain, true);
    host_.focus_window(kMain);
}

// True exactly when the window exists and is not visible; asked on the main loop without holding
// a worker thread.
asio::awaitable<bool> Shell::main_window_hidden() {
    Host* host = &host_;
    // `work` must be a named local: run_on_main_async keeps only a reference to it while this
    // coroutine is suspended. Comparing with false keeps an unknown visibility from counting as
    // hidden.
    auto work = [host] { return host->window_visible(kMain) == false; };
    const bool hidden = co_await run_on_main_async(work);
    co_return hidden;
}

void Shell::notify_desktop(const std::string& title, const std::string& body) {
    host_.notify(title, body);
}

void Shell::spawn_tray_reset() {
    asio::co_spawn(runtime_.executor(), reset_tray_icon_task(), asio::detached);
}

asio::awaitable<void> Shell::reset_tray_icon_task() {
    co_await sleep_for(std::chrono::milliseconds(1500));
    Host* host = &host_;
    // The return type is spelled out because the branches yield different types: a plain string
    // for a missing tray, and the host's own result otherwise.
    auto work = [host]() -> std::optional<std::string> {
        if (!host->tray_exists(kTray)) return std::string("no tray icon to re-set");
        return host->set_tray_menu(kTray, build_tray_menu());
    };
    const std::optional<std::string> failure = co_await run_on_main_async(work);
    // Success is recorded too, since that is what clears tray_reset_failed for the next watcher
    // pass.
    if (auto line = record_tray_reset(failure)) write_line(*line);
}

// Takes the effects by reference across suspensions, so callers must keep them in a named local
// until this has finished.
asio::awaitable<void> Shell::carry_out(const Effects& effects) {
    for (const Effect& effect : effects) {
        if (const auto* line = std::get_if<WriteLine>(&effect)) {
            write_line(line->text);
        } else if (std::holds_alternative<ShowWindow>(effect)) {
            show_main_window();
        } else if (std::holds_alternative<ShowWindowIfHidden>(effect)) {
            // Visibility is asked when the effect's turn comes, so an earlier effect in the same
            // list that shows the window is taken into account.
            const bool hidden = co_await main_window_hidden();
            if (hidden) show_main_window();
        } else if (std::holds_alternative<StartTrayReset>(effect)) {
            spawn_tray_reset();
        } else if (const auto* tooltip = std::get_if<SetTooltip>(&effect)) {
            Host* host = &host_;
            // The text is captured by value: this call does not wait, and the effect list may be
            // gone before the main loop runs the closure.
            run_on_main([host, text = tooltip->text] { host->set_tray_tooltip(kTray, text); });
        } else if (const auto* notice = std::get_if<Notify>(&effect)) {
            notify_desktop(notice->title, notice->body);
        }
    }
}

asio::awaitable<void> Shell::status_watch_task() {
    // One state spans all passes and is handed to both step functions, so the loop must not
    // recreate it.
    WatcherState state;
    asio::thread_pool& pool = runtime_.blocking_pool();
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        TrayInputs in;
        auto probe_work = [] { return probe_tray_watcher(); };
        try {
            in.probe = co_await run_on_pool(pool, probe_work);
        } catch (...) {
            // A probe that throws counts as a default one. An exception let through would end this
            // coroutine, and with it the tray and status updates.
            in.probe = {};
        }
        // Both questions are asked only when the earlier answers call for them, which spares a
        // trip to the main loop and a blocking probe. An input not asked for keeps its initial
        // value.
        if (needs_window_state(in.probe)) in.window_hidden = co_await main_window_hidden();
        if (needs_lock_probe(in.probe, in.window_hidden)) {
            auto lock_work = [] { return probe_session_locked(); };
            try {
                in.session_locked = co_await run_on_pool(pool, lock_work);
            } catch (...) {
                // Left empty, so that a failed probe reads as unknown instead of as locked or
                // unlocked.
                in.session_locked.reset();
            }
        }
        // Read after the probes, so a reset that finished while they ran already counts in this
        // pass.
        in.tray_reset_failed = tray_reset_failed.load();
        const Effects tray_effects = tray_step(state, in);
        co_await carry_out(tray_effects);

        // Named, not temporaries: g++ 12 mishandles class-type temporaries around a co_await.
        Request status_request = request::GetStatus{};
        std::string socket_path(kDaemonSocketPath);
        auto exchange = request(std::move(status_request), std::move(socket_path));
        const RequestResult result = co_await std::move(exchange);
        // Points into `result`, which has to outlive status_step. It is null when the request
        // failed or the daemon answered with another kind of response.
        const response::Status* status =
            result.ok() ? std::get_if<response::Status>(&*result.response) : nullptr;
        const Effects status_effects = status_step(state, status);
        co_await carry_out(status_effects);

        // The status request settled within its deadline; ticks it ran over are skipped.
        const auto now = std::chrono::steady_clock::now();
        due = next_pass_due(due, now);
        // When `due` is not in the future the next pass starts at once. The steady clock keeps
        // changes of the system time from stretching or shortening the wait.
        if (due > now) co_await sleep_for(due - now);
    }
}

}  // namespace wm::gui
