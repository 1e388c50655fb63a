#pragma once
// The host layer over GTK 3 and WebKitGTK: the single-instance application, windows kept by
// label with a web view each (held on the page's own origin, see host_scheme.hpp), the page's
// command bridge, the tray icon kept by id, and desktop notifications. Window and tray requests
// may come from any thread: they are carried to the GTK main loop. Everything the toolkit owns
// is touched on the main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/host_notify.hpp"
#include "gui/shell/host_tray.hpp"

namespace wm::gui {

struct WindowSpec {
    std::string label;
    std::string path;  // the first page on the page's origin, e.g. "/index.html"
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct MenuItem {
    std::string id;
    std::string text;
};
using Menu = std::vector<MenuItem>;

struct TraySpec {
    std::string id;            // how the program finds the icon again
    std::string indicator_id;  // what the tray library registers it under
    std::string tooltip;
    Menu menu;
};

// What a test sees of a window (see test_hook.hpp).
struct WindowState {
    bool visible = false;
    int width = 0;
    int height = 0;
    std::string title;
    std::string uri;
    bool loaded = false;  // the current page finished loading
};

// Writes `message` and a newline to standard error and ends the process with status 101: the
// fatal stop of the start-up.
[[noreturn]] void stop_program(const std::string& message);

// Answers one command call: ok with the result's JSON, or the failure message.
using CommandResponder = std::function<void(bool ok, std::string text)>;

class Host {
  public:
    struct Handlers {
        // Called once when the event loop is ready; an error stops the program.
        std::function<std::optional<std::string>(Host&)> setup;
        // A later start of the program handed over to this one.
        std::function<void(Host&)> second_instance;
        // A close request of a window; true cancels it.
        std::function<bool(Host&, const std::string& label)> close_requested;
        std::function<void(Host&, const std::string& item_id)> tray_menu;
        // An admitted command call of a page; the responder may run on any thread, once.
        std::function<void(const std::string& cmd, const std::string& args_json,
                           CommandResponder respond)>
            command;
    };

    Host(const std::string& app_id, Handlers handlers);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    enum class Instance { Primary, Remote };
    // Claims the application's name on the session bus. A remote instance is the second start
    // of the program: call hand_over() and end. Without a session bus the application runs on
    // its own.
    Instance register_instance();
    void hand_over();
    // Connects the notification service.
    void start_notifications();

    // Runs the event loop until the application quits; the exit status.
    int run();
    // Asks the event loop to end with `status`.
    void exit(int status);

    // Main thread.
    std::optional<std::string> create_window(const WindowSpec& spec);
    // Fails with TrayIndicator's error (library_missing when the library cannot be loaded).
    std::optional<TrayIndicator::Error> create_tray(const TraySpec& spec,
                                                    const std::string& icon_dir,
                                                    const std::string& icon_name);
    void set_window_icon_png(const unsigned char* data, size_t size);

    // Any thread. Window requests are fire-and-forget.
    bool window_exists(const std::string& label);
    // None when there is no such window.
    std::optional<bool> window_visible(const std::string& label);
    std::optional<WindowState> window_state(const std::string& label);
    void show_window(const std::string& label);
    void hide_window(const std::string& label);
    void set_window_resizable(const std::string& label, bool resizable);
    void focus_window(const std::string& label);

    // Main thread. Lets the window's page go with its web view and the view's processes; the
    // window stays. Nothing when it is gone already.
    void release_page(const std::string& label);
    // Main thread. A new web view loads the released page afresh at the address it had;
    // nothing otherwise.
    void restore_page(const std::string& label);

    bool tray_exists(const std::string& id);
    // An error when the tray icon is gone.
    std::optional<std::string> set_tray_menu(const std::string& id, const Menu& menu);
    std::optional<std::string> set_tray_tooltip(const std::string& id, const std::string& text);

    void notify(const std::string& title, const std::string& body);

    // Main thread; for the test hook. `done` runs on the main thread.
    // Runs `body` as an async function in the window's top frame: its result as JSON, or the
    // error's message.
    void evaluate_script(const std::string& label, const std::string& body,
                         std::function<void(bool ok, std::string text)> done);
    // Writes the web view's visible area to `png_path`; none, or the error.
    void snapshot(const std::string& label, const std::string& png_path,
                  std::function<void(std::optional<std::string> error)> done);

  private:
    struct Window;
    struct Tray;
    friend struct HostCallbacks;

    Window* find_window(const std::string& label);
    std::optional<std::string> attach_page_view(Window& window);
    GtkMenu* build_gtk_menu(const Menu& menu);
    void handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);

    Handlers handlers_;
    GtkApplication* app_ = nullptr;
    bool setup_done_ = false;
    int exit_status_ = 0;
    GdkPixbuf* icon_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::map<std::string, std::unique_ptr<Tray>> trays_;
    std::unique_ptr<Notifier> notifier_;
};

}  // namespace wm::gui
