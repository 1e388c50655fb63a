/*
 * Runs the GTK application: its single instance, its windows with their web views, its tray icons
 * and the bridge that carries page commands to the handlers. Activation leads to the setup handler
 * once, and later activations go to second_instance. Toolkit signals arrive in HostCallbacks,
 * which finds its way back through the Host or Window pointer given at connection. Windows and
 * trays live in maps keyed by label or id. Some methods hop to the main loop themselves; those
 * that touch widgets directly must already be called there.
 */
#include "gui/shell/host.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "gui/shell/host_bridge.hpp"
#include "gui/shell/host_scheme.hpp"
#include "gui/shell/idle_memory.hpp"
#include "gui/shell/main_loop.hpp"

namespace wm::gui {

namespace {
constexpr double kMemoryPollSeconds = 300;
}

// _Exit runs no destructors or exit handlers, so the message is flushed by hand first.
void stop_program(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The windows_ map owns this record through a unique_ptr, and its address is the data of the
// window's signals, so it must not move. The view is null between release_page and restore_page
// while the window itself lives on.
struct Host::Window {
    Host* host = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;
    std::string released_uri;  // the page's address while its web view is let go
};

struct Host::Tray {
    std::string id;
    std::unique_ptr<TrayIndicator> indicator;
};

// The C callbacks of the toolkit, with access to the host's insides.
struct HostCallbacks {
    static void on_activate(GApplication*, gpointer data) {
        auto* host = static_cast<Host*>(data);
        // The first activation is this process starting; each later one is another launch handed
        // over to it.
        if (host->setup_done_) {
            if (host->handlers_.second_instance) host->handlers_.second_instance(*host);
            return;
        }
        // Set before the handler runs, so an activation that arrives during the setup counts as a
        // second instance and does not start the setup again.
        host->setup_done_ = true;
        // Keeps the application alive between the setup and its first window.
        g_application_hold(G_APPLICATION(host->app_));
        std::optional<std::string> error;
        if (host->handlers_.setup) error = host->handlers_.setup(*host);
        g_application_release(G_APPLICATION(host->app_));
        if (error)
            stop_program("Failed to setup app: error encountered during setup hook: " + *error);
    }

    // TRUE keeps the window open, FALSE lets GTK destroy it, which then leads to on_destroy. With
    // no close_requested handler the window closes.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Host::Window*>(data);
        Host* host = w->host;
        return host->handlers_.close_requested && host->handlers_.close_requested(*host, w->label);
    }

    // Once the entry is gone, find_window gives null for the label and create_window may use it
    // again.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Host::Window*>(data);
        w->host->windows_.erase(w->label);  // frees w
    }

    // TRUE tells WebKit that the reply will be given, at once or later. handle_message therefore
    // has to answer or keep a reference on each of its paths.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* w = static_cast<Host::Window*>(data);
        w->host->handle_message(*w, message, reply);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Host::Window*>(data);
        if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
        if (event == WEBKIT_LOAD_FINISHED) w->loaded = true;
    }

    // The window stays on its page's origin, in every frame: anything else is not loaded, and
    // no new window is opened. Links elsewhere go through the page's open_url command.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // FALSE leaves the decision to WebKit's default handling; only navigations are judged
        // below.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A request without an address falls through to the refusal.
        if (uri && on_page_origin(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // One is allocated for each menu entry, with its own copy of the id, so the Menu it was built
    // from may go away. free_menu_item deletes it when the signal connection ends with the entry.
    struct MenuItemData {
        Host* host;
        std::string id;
    };
    static void on_menu_item(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<MenuItemData*>(data);
        if (item->host->handlers_.tray_menu) item->host->handlers_.tray_menu(*item->host, item->id);
    }
    static void free_menu_item(gpointer data, GClosure*) {
        delete static_cast<MenuItemData*>(data);
    }

    using ScriptDone = std::function<void(bool, std::string)>;
    // Takes back the callback that evaluate_script allocated, so it is freed on both paths. On
    // success it receives the result as JSON: a script returning the number 2 gives "2", and a
    // string comes with its quotes.
    static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            (*done)(false, error ? error->message : "the script failed");
            g_clear_error(&error);
            return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";  // undefined has no JSON form
        g_free(json);
        g_object_unref(value);
        (*done)(true, std::move(text));
    }

    using SnapshotDone = std::function<void(std::optional<std::string>)>;
    struct SnapshotData {
        std::string path;
        SnapshotDone done;
    };
    // The callback gets none on success and the reason otherwise, whether the capture or the
    // writing of the PNG failed. Owning the data in a unique_ptr frees it on each of the returns.
    static void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotData> snap(static_cast<SnapshotData*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
            snap->done(std::string(error ? error->message : "no snapshot"));
            g_clear_error(&error);
            return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, snap->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS)
            snap->done(std::string(cairo_status_to_string(status)));
        else
            snap->done(std::nullopt);
    }
};

// The signal holds this object's address, so the Host must stay where it was built for as long as
// the application can be activated.
Host::Host(const std::string& app_id, Handlers handlers) : handlers_(std::move(handlers)) {
    app_ = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(HostCallbacks::on_activate), this);
}

Host::~Host() {
    trays_.clear();
    if (icon_) g_object_unref(icon_);
    g_object_unref(app_);
}

// Must come before run or hand_over, since the answer decides which of the two is called. If
// registration fails, for instance without a session bus, the application is registered again as
// non-unique and the program goes on without handing over to another instance.
Host::Instance Host::register_instance() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        std::fprintf(stderr, "wrenmoore-gui: running without the single-instance check: %s\n",
                     error ? error->message : "registration failed");
        g_clear_error(&error);
        g_application_set_flags(G_APPLICATION(app_), G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(app_), nullptr, nullptr);
    }
    return g_application_get_is_remote(G_APPLICATION(app_)) ? Instance::Remote : Instance::Primary;
}

void Host::hand_over() {
    // On a remote instance this sends the activation to the first one and returns.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
}

void Host::start_notifications() {
    notifier_ = std::make_unique<Notifier>();
}

// g_application_quit carries no status of its own, so a nonzero one given to exit is kept in
// exit_status_ and wins here. After exit(0) the toolkit's own status is returned.
int Host::run() {
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    return exit_status_ != 0 ? exit_status_ : status;
}

void Host::exit(int status) {
    run_on_main([this, status] {
        exit_status_ = status;
        g_application_quit(G_APPLICATION(app_));
    });
}

void Host::set_window_icon_png(const unsigned char* data, size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    const bool read = gdk_pixbuf_loader_write(loader, data, size, nullptr);
    // The close stands first in the condition because a loader must be closed even when the write
    // failed. A picture that cannot be read leaves the previous icon in place.
    if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            if (icon_) g_object_unref(icon_);
            // The pixbuf belongs to the loader, so a reference of our own is needed before the
            // loader is released.
            icon_ = GDK_PIXBUF(g_object_ref(pixbuf));
            gtk_window_set_default_icon(icon_);
        }
    }
    g_object_unref(loader);
}

Host::Window* Host::find_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Gives none on success and the reason on failure. It builds widgets directly, so it belongs on
// the main thread.
std::optional<std::string> Host::create_window(const WindowSpec& spec) {
    if (windows_.contains(spec.label)) return "a window labelled " + spec.label + " already exists";
    auto w = std::make_unique<Window>();
    w->host = this;
    w->label = spec.label;

    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (icon_) gtk_window_set_icon(GTK_WINDOW(window), icon_);
    w->window = GTK_WINDOW(window);
    // The web view is attached before the window's signals are connected. On failure the
    // destruction therefore does not reach on_destroy, and the record, not yet in the map, is
    // freed by its unique_ptr.
    if (auto error = attach_page_view(*w)) {
        gtk_widget_destroy(window);
        return error;
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(HostCallbacks::on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(HostCallbacks::on_destroy), w.get());
    // The unique_ptr is moved into the map on the next line, so the load below needs a plain
    // pointer.
    Window* raw = w.get();
    windows_[spec.label] = std::move(w);

    webkit_web_view_load_uri(raw->view, page_uri(spec.path).c_str());
    gtk_widget_show_all(window);
    return std::nullopt;
}

// The window's web view with a web context of its own: letting both go ends the web view's
// processes, the network process included (release_page).
std::optional<std::string> Host::attach_page_view(Window& w) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* guard = webkit_user_script_new(
        std::string(kSubframeGuardScript).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, guard);
    webkit_user_script_unref(guard);
    const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
    // Connected before the handler is registered, so no message can arrive unheard. The part of
    // the signal name after "::" limits it to this one handler.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(HostCallbacks::on_script_message), &w);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(kBridgeHandler).c_str(), nullptr)) {
        g_object_unref(content);
        return "the page's command bridge could not be registered";
    }

    // The web engine measures its process's memory against a limit the page never comes near;
    // each measurement reads the process's whole memory map, 12 ms every 30 s by default.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    // The memory settings can only be given while the context is being constructed. The context
    // takes a copy, so they are freed right after.
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // The scheme has to be known to the context before a page address is loaded in it. This method
    // loads nothing itself; create_window and restore_page do that afterwards.
    register_page_scheme(context);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view holds its own references to both objects. Dropping ours here makes it the last
    // holder, so destroying the view in release_page lets the context go too.
    g_object_unref(context);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(w.window), view);
    w.view = WEBKIT_WEB_VIEW(view);
    w.loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(HostCallbacks::on_load_changed), &w);
    g_signal_connect(view, "decide-policy", G_CALLBACK(HostCallbacks::on_decide_policy), &w);
    return std::nullopt;
}

// A call that cannot be read, is not admitted or has no handler is answered at once with an error
// envelope. Otherwise the command handler gets a responder that it may keep and call later.
void Host::handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    auto send = [](WebKitScriptMessageReply* r, JSCContext* ctx, const std::string& envelope) {
        JSCValue* value = jsc_value_new_from_json(ctx, envelope.c_str());
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
    };

    char* json = jsc_value_to_json(message, 0);
    std::optional<BridgeCall> call;
    if (json) call = read_bridge_call(json);
    g_free(json);
    if (!call) {
        send(reply, context, envelope_error("The command call could not be read."));
        return;
    }
    // The address is asked of the web view, not taken from the message, so a page cannot name its
    // own origin. A missing address is passed on as an empty one.
    const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
    if (auto refusal = admission_refusal(window.label, uri ? uri : "", call->cmd)) {
        send(reply, context, envelope_error(*refusal));
        return;
    }
    if (!handlers_.command) {
        send(reply, context, envelope_error("Command " + call->cmd + " is not available."));
        return;
    }

    // The reply may come from any thread; it is settled on the main loop, once.
    webkit_script_message_reply_ref(reply);
    // The reply and its context are used after this callback has returned, so both get a
    // reference. The first response releases them, which means a handler has to respond for them
    // to be freed.
    g_object_ref(context);
    // Shared because a responder can be copied, and the copies must agree on who answered. The
    // first exchange returns false and goes on; later ones return true and stop.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CommandResponder respond = [reply, context, answered, send](bool ok, std::string text) {
        if (answered->exchange(true)) return;
        std::string envelope = ok ? envelope_ok(text) : envelope_error(text);
        run_on_main([reply, context, send, envelope = std::move(envelope)] {
            send(reply, context, envelope);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    handlers_.command(call->cmd, call->args_json, std::move(respond));
}

GtkMenu* Host::build_gtk_menu(const Menu& menu) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const MenuItem& item : menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_signal_connect_data(entry, "activate", G_CALLBACK(HostCallbacks::on_menu_item),
                              new HostCallbacks::MenuItemData{this, item.id},
                              HostCallbacks::free_menu_item, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
        gtk_widget_show(entry);
    }
    return GTK_MENU(gtk_menu);
}

// The indicator is created first, so a failure leaves the registered trays as they were. A tray
// already held under the same id is replaced.
std::optional<TrayIndicator::Error> Host::create_tray(const TraySpec& spec,
                                                      const std::string& icon_dir,
                                                      const std::string& icon_name) {
    TrayIndicator::Error error;
    auto indicator = TrayIndicator::create(spec.indicator_id, icon_dir, icon_name, error);
    if (!indicator) return error;
    indicator->set_menu(build_gtk_menu(spec.menu));
    indicator->set_tooltip(spec.tooltip);
    auto tray = std::make_unique<Tray>();
    tray->id = spec.id;
    tray->indicator = std::move(indicator);
    trays_[spec.id] = std::move(tray);
    return std::nullopt;
}

// The windows map is read on the main loop, where it also changes, and the answer is handed back
// to the calling thread.
bool Host::window_exists(const std::string& label) {
    return call_on_main([this, label] { return find_window(label) != nullptr; });
}

// None means there is no such window, false that it exists but is hidden.
std::optional<bool> Host::window_visible(const std::string& label) {
    return call_on_main([this, label]() -> std::optional<bool> {
        Window* w = find_window(label);
        if (!w) return std::nullopt;
        return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
    });
}

// The values are copied out in one visit to the main loop, so they belong to the same moment.
// While the page is released the address is empty and loaded is false.
std::optional<WindowState> Host::window_state(const std::string& label) {
    return call_on_main([this, label]() -> std::optional<WindowState> {
        Window* w = find_window(label);
        if (!w) return std::nullopt;
        WindowState state;
        state.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
        gtk_window_get_size(w->window, &state.width, &state.height);
        const char* title = gtk_window_get_title(w->window);
        state.title = title ? title : "";
        const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
        state.uri = uri ? uri : "";
        state.loaded = w->loaded;
        return state;
    });
}

// The label is captured by value because the lambda may run after the caller's string is gone. An
// unknown label is ignored, as in the other methods that change a window.
void Host::show_window(const std::string& label) {
    run_on_main([this, label] {
        if (Window* w = find_window(label)) gtk_widget_show(GTK_WIDGET(w->window));
    });
}

void Host::hide_window(const std::string& label) {
    run_on_main([this, label] {
        if (Window* w = find_window(label)) gtk_widget_hide(GTK_WIDGET(w->window));
    });
}

void Host::set_window_resizable(const std::string& label, bool resizable) {
    run_on_main([this, label, resizable] {
        if (Window* w = find_window(label)) gtk_window_set_resizable(w->window, resizable);
    });
}

void Host::focus_window(const std::string& label) {
    run_on_main([this, label] {
        Window* w = find_window(label);
        // Presenting would also show a hidden window, so that case ends here.
        if (!w || !gtk_widget_get_visible(GTK_WIDGET(w->window))) return;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        // Presenting a minimised window would un-minimise it: only a visible one is focused.
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return;
        gtk_window_present(w->window);
    });
}

// Destroys the web view but keeps the window, so its size, title and signals survive. Calling it
// again does nothing. It works on the widget directly and must run on the main thread.
void Host::release_page(const std::string& label) {
    Window* w = find_window(label);
    if (!w || !w->view) return;
    const char* uri = webkit_web_view_get_uri(w->view);
    // The address has to be copied before the view is destroyed, since the string belongs to the
    // view. restore_page loads it again.
    w->released_uri = uri ? uri : "";
    gtk_widget_destroy(GTK_WIDGET(w->view));
    w->view = nullptr;
    w->loaded = false;
    // What the web view used goes back to the system once its last callbacks have run.
    g_timeout_add_seconds(
        2,
        [](gpointer) -> gboolean {
            return_idle_memory();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// Builds a fresh view, so the page starts anew at its old address without its script state. If
// attaching fails, the view stays null and the address is kept, so a later call can try again.
void Host::restore_page(const std::string& label) {
    Window* w = find_window(label);
    if (!w || w->view) return;
    if (auto error = attach_page_view(*w)) {
        std::fprintf(stderr, "wrenmoore-gui: the page could not be shown again: %s\n",
                     error->c_str());
        return;
    }
    // The window was shown without this child, so the new view has to be shown on its own; a
    // hidden window stays hidden.
    gtk_widget_show(GTK_WIDGET(w->view));
    if (!w->released_uri.empty()) webkit_web_view_load_uri(w->view, w->released_uri.c_str());
    w->released_uri.clear();
}

// `body` is the body of an asynchronous function, so a value comes back only through a return
// statement. `done` is called before this returns when there is no page, and otherwise later from
// on_script_done.
void Host::evaluate_script(const std::string& label, const std::string& body,
                           std::function<void(bool, std::string)> done) {
    Window* w = find_window(label);
    if (!w || !w->view) {
        done(false, "no page in window " + label);
        return;
    }
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, HostCallbacks::on_script_done,
                                                   new HostCallbacks::ScriptDone(std::move(done)));
}

// Captures only the visible part of the page. As in evaluate_script, a missing page is reported at
// once and the rest arrives through the callback.
void Host::snapshot(const std::string& label, const std::string& png_path,
                    std::function<void(std::optional<std::string>)> done) {
    Window* w = find_window(label);
    if (!w || !w->view) {
        done("no page in window " + label);
        return;
    }
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 HostCallbacks::on_snapshot_done,
                                 new HostCallbacks::SnapshotData{png_path, std::move(done)});
}

bool Host::tray_exists(const std::string& id) {
    return call_on_main([this, id] { return trays_.contains(id); });
}

// The menu is replaced as a whole by newly built entries. The copies of the id and the menu in the
// lambda keep it independent of the caller's objects.
std::optional<std::string> Host::set_tray_menu(const std::string& id, const Menu& menu) {
    return call_on_main([this, id, menu]() -> std::optional<std::string> {
        auto it = trays_.find(id);
        if (it == trays_.end()) return "no tray icon with id " + id;
        it->second->indicator->set_menu(build_gtk_menu(menu));
        return std::nullopt;
    });
}

std::optional<std::string> Host::set_tray_tooltip(const std::string& id, const std::string& text) {
    return call_on_main([this, id, text]() -> std::optional<std::string> {
        auto it = trays_.find(id);
        if (it == trays_.end()) return "no tray icon with id " + id;
        it->second->indicator->set_tooltip(text);
        return std::nullopt;
    });
}

void Host::notify(const std::string& title, const std::string& body) {
    // Before start_notifications has run there is no notifier, and the message is dropped
    // silently.
    if (notifier_) notifier_->notify(title, body);
}

}  // namespace wm::gui
