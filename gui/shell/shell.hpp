#pragma once
// The desktop application's shell over the host layer: the setup that opens the window "main"
// and the tray icon "wrenmoore-tray" and starts the background tasks, the window and tray
// handlers, the tray re-registration and the status watcher.

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "gui/commands/commands.hpp"
#include "gui/commands/update_store.hpp"
#include "gui/services/service_actions.hpp"
#include "gui/shell/host.hpp"
#include "gui/shell/main_loop.hpp"
#include "gui/shell/page_release.hpp"
#ifdef WM_GUI_TEST_HOOK
#include "gui/shell/test_hook.hpp"
#endif
#include "gui/shell/watcher.hpp"

namespace wm::gui {

inline constexpr std::string_view kTrayTooltipAtStart = "Wrenmoore \u2014 no active blocks";

// The outcome of the latest tray re-set run, and whether a failure was already reported.
extern std::atomic<bool> tray_reset_failed;
extern std::atomic<bool> tray_reset_error_reported;

// The tray menu's two items.
Menu build_tray_menu();

// A pointer event on the tray icon, and what it does to a window in a given state: only a left
// click, reported when the button is released, toggles it. The indicator library delivers no
// pointer events of its own (a click opens the menu), so nothing calls this yet.
struct TrayPointerEvent {
    enum class Button { Left, Right, Middle };
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    bool released = false;
};
enum class TrayClickAction { None, Hide, Show };
TrayClickAction tray_click_action(const TrayPointerEvent& event,
                                  std::optional<bool> window_visible);

// Records a finished tray re-set run in the two flags; the error line to write, the first time
// a run fails in this process only.
std::optional<std::string> record_tray_reset(const std::optional<std::string>& failure);

class Shell {
  public:
    Shell(Host& host, Runtime& runtime);
    ~Shell();

    // Loads the release-check store, opens the window and the tray icon, starts the tasks.
    std::optional<std::string> setup_app();
    // One admitted command call of the page; answers through `respond` exactly once.
    void invoke(const std::string& cmd, const std::string& args_json, CommandResponder respond);
    void on_single_instance();
    // True when the close is cancelled (the window hides to the tray).
    bool on_close_requested(const std::string& label);
    void on_tray_menu_event(const std::string& item_id);

    void show_main_window();
    void notify_desktop(const std::string& title, const std::string& body);
    void spawn_tray_reset();

    // Removes the tray image written at setup.
    void cleanup();

  private:
    asio::awaitable<void> reset_tray_icon_task();
    asio::awaitable<void> status_watch_task();
    asio::awaitable<void> carry_out(const Effects& effects);
    asio::awaitable<bool> main_window_hidden();
    std::optional<std::string> write_tray_image();

    Host& host_;
    Runtime& runtime_;
    // The application's one value of managed state, and the commands that use it.
    std::unique_ptr<Store> store_;
    std::unique_ptr<ServiceActions> services_;
    std::unique_ptr<CommandDispatcher> commands_;
#ifdef WM_GUI_TEST_HOOK
    std::unique_ptr<TestHook> test_hook_;  // test builds only
#endif
    std::unique_ptr<PageRelease> page_release_;
    std::string icon_dir_;
};

}  // namespace wm::gui
