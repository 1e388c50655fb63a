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

#include "gui/shell/assets.hpp"
#include "gui/commands/client.hpp"
#include "gui/commands/commands_runtime.hpp"
#include "gui/shell/host_bridge.hpp"
#include "gui/shell/installer.hpp"
#include "gui/commands/render.hpp"
#include "gui/shell/tray.hpp"
#include "gui/shell/update_check.hpp"
#include "gui/shell/watcher.hpp"

namespace wm::gui {

std::atomic<bool> tray_reset_failed{false};
std::atomic<bool> tray_reset_error_reported{false};

namespace {

const std::string kMain(kMainWindowLabel);
const std::string kTray(kTrayId);
constexpr const char* kTrayImageName = "wrenmoore-tray-icon";

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TrayClickAction tray_click_action(const TrayPointerEvent& event, std::optional<bool> visible) {
    if (event.kind != TrayPointerEvent::Kind::Click ||
        event.button != TrayPointerEvent::Button::Left || !event.released)
        return TrayClickAction::None;
    return visible == true ? TrayClickAction::Hide : TrayClickAction::Show;
}

Menu build_tray_menu() {
    return {{"show", "Show Wrenmoore"}, {"quit", "Quit"}};
}

std::optional<std::string> record_tray_reset(const std::optional<std::string>& failure) {
    tray_reset_failed.store(failure.has_value());
    if (!failure || tray_reset_error_reported.exchange(true)) return std::nullopt;
    return "wrenmoore-gui: could not re-set the tray menu: " + *failure;
}

Shell::Shell(Host& host, Runtime& runtime, std::string socket_path)
    : host_(host), runtime_(runtime), socket_path_(std::move(socket_path)) {}

Shell::~Shell() {
    cleanup();
}

void Shell::cleanup() {
    if (icon_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
    icon_dir_.clear();
}

// The tray library takes its image by name from a directory: the window icon goes into a
// private one of this process.
std::optional<std::string> Shell::write_tray_image() {
    std::string base = g_get_user_runtime_dir();
    std::string templ = base + "/wrenmoore-gui-XXXXXX";
    if (!g_mkdtemp_full(templ.data(), 0700)) {
        templ = std::string(g_get_tmp_dir()) + "/wrenmoore-gui-XXXXXX";
        if (!g_mkdtemp_full(templ.data(), 0700))
            return "cannot create a directory for the tray image";
    }
    icon_dir_ = templ;
    auto png = window_icon_png();
    std::ofstream out(icon_dir_ + "/" + kTrayImageName + ".png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) return "cannot write the tray image";
    return std::nullopt;
}

std::optional<std::string> Shell::setup_app(uint16_t port) {
    store_ = load_update_store();
    services_ = std::make_unique<ServiceActions>(runtime_.executor(), runtime_.blocking_pool(),
                                                 *store_, socket_path_);
    commands_ = std::make_unique<CommandDispatcher>(CommandContext{
        runtime_.executor(), runtime_.blocking_pool(), *store_, *services_, socket_path_});

    const std::string address = "http://localhost:" + std::to_string(port) + "/index.html";

    WindowSpec window{kMain, address, "Wrenmoore", 900, 640, 600, 480};
    if (auto error = host_.create_window(window)) return error;

    const Menu menu = build_tray_menu();
    if (auto error = write_tray_image()) return error;
    TraySpec tray{kTray, tray_indicator_id(), std::string(kTrayTooltipAtStart), menu};
    if (auto error = host_.create_tray(tray, icon_dir_, kTrayImageName)) return error;

    spawn_tray_reset();
    asio::co_spawn(runtime_.executor(), status_watch_task(), asio::detached);
    asio::co_spawn(runtime_.executor(), update_check_loop(runtime_.blocking_pool(), *store_),
                   asio::detached);
    return std::nullopt;
}

void Shell::invoke(const std::string& cmd, const std::string& args_json, CommandResponder respond) {
    if (!commands_) {
        respond(false, "The application is still starting.");
        return;
    }
    auto answer = [respond](CommandReply reply) { respond(reply.ok, std::move(reply.text)); };
    if (!commands_->invoke(cmd, args_json, answer)) respond(false, "Unknown command " + cmd + ".");
}

void Shell::run_selftest(const std::string& label) {
    static const char* kScript = R"JS(
const out = { title: document.title, bridge: typeof window.wrenmooreHost };
const call = async (name, args) => {
  try { return { value: await window.wrenmooreHost.invoke(name, args) }; }
  catch (e) { return { rejected: String(e) }; }
};
out.app_env = await call("app_env", {});
out.get_status = await call("get_status");
out.get_update_info = await call("get_update_info", {});
out.unknown = await call("no_such_command", {});
return JSON.stringify(out);
)JS";
    host_.evaluate_script(label, kScript, [](std::optional<std::string> result) {
        std::fprintf(stderr, "wrenmoore-gui: selftest: %s\n", result ? result->c_str() : "no page");
    });
}

void Shell::on_single_instance() {
    show_main_window();
}

bool Shell::on_close_requested(const std::string&) {
    if (probe_status_notifier().host_registered) {
        host_.hide_window(kMain);
        std::fprintf(stderr, "wrenmoore-gui: close requested: hiding to the tray\n");
        return true;
    }
    std::fprintf(stderr,
                 "wrenmoore-gui: close requested: quitting, no StatusNotifier host to hide to\n");
    return false;
}

void Shell::on_tray_menu_event(const std::string& id) {
    if (id == "show") {
        show_main_window();
    } else if (id == "quit") {
        host_.exit(0);
    }
}

void Shell::on_tray_icon_event(const TrayPointerEvent& event) {
    if (!host_.window_exists(kMain)) return;
    switch (tray_click_action(event, host_.window_visible(kMain))) {
        case TrayClickAction::Hide:
            host_.hide_window(kMain);
            break;
        case TrayClickAction::Show:
            show_main_window();
            break;
        case TrayClickAction::None:
            break;
    }
}

void Shell::show_main_window() {
    // Both resizability requests are made, off first: the window ends resizable.
    host_.show_window(kMain);
    host_.set_window_resizable(kMain, false);
    host_.set_window_resizable(kMain, true);
    host_.focus_window(kMain);
}

bool Shell::main_window_hidden() {
    return host_.window_visible(kMain) == false;
}

asio::awaitable<bool> Shell::main_window_hidden_async() {
    Host* host = &host_;
    auto work = [host] { return host->window_visible(kMain) == false; };
    bool hidden = co_await run_on_main_async(work);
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
    auto work = [host]() -> std::optional<std::string> {
        if (!host->tray_exists(kTray)) return std::string("no tray icon to re-set");
        return host->set_tray_menu(kTray, build_tray_menu());
    };
    std::optional<std::string> failure = co_await run_on_main_async(work);
    if (auto line = record_tray_reset(failure)) std::fprintf(stderr, "%s\n", line->c_str());
}

asio::awaitable<void> Shell::status_watch_task() {
    WatcherState state;
    asio::thread_pool& pool = runtime_.blocking_pool();
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        auto probe_work = [] { return probe_tray_watcher(); };
        StatusNotifierProbe probe;
        try {
            probe = co_await run_on_pool(pool, probe_work);
        } catch (...) {
            probe = {};
        }

        bool hidden = false;
        if (!probe.host_registered) hidden = co_await main_window_hidden_async();

        std::optional<bool> lock;
        if (needs_lock_probe(probe.host_registered, hidden)) {
            auto lock_work = [] { return probe_session_locked(); };
            try {
                lock = co_await run_on_pool(pool, lock_work);
            } catch (...) {
                lock.reset();
            }
        }

        const TrayActions tray = tray_pass(state, probe, hidden, lock, tray_reset_failed.load());
        if (tray.rescue_window) {
            std::fprintf(stderr, "%s\n", std::string(kRescueLine).c_str());
            show_main_window();
        }
        if (tray.start_reset) spawn_tray_reset();
        if (tray.gave_up) {
            std::fprintf(stderr, "%s\n", std::string(kGiveUpLine).c_str());
            const bool hidden_now = co_await main_window_hidden_async();
            if (hidden_now) show_main_window();
        }

        Request status_request = request::GetStatus{};
        auto exchange = request(std::move(status_request), socket_path_);
        const RequestResult result = co_await std::move(exchange);
        const response::Status* status = nullptr;
        if (result.ok()) status = std::get_if<response::Status>(&*result.response);
        StatusActions actions = status_pass(state, status);
        Host* host = &host_;
        run_on_main([host, tooltip = actions.tooltip] { host->set_tray_tooltip(kTray, tooltip); });
        for (const DesktopNotice& n : actions.notices)
            notify_desktop(n.title, n.body);

        // Passes that fell due while this one ran follow at once, until the schedule catches up.
        due += std::chrono::seconds(5);
        const auto now = std::chrono::steady_clock::now();
        if (due > now) co_await sleep_for(due - now);
    }
}

}  // namespace wm::gui
