// Stand-ins for the desktop's bus services in a private session bus: a notification service
// that logs what it is asked to show, and a StatusNotifier watcher whose host registration the
// test switches through a control interface.
//
//   bus_standins <notification log>

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Answers D-Bus calls on one session connection for two object paths, with the XML descriptions
// deciding which methods and properties reach the handlers. Both handlers share a single State
// owned by main and append what they receive to its log, which is how another process can follow
// events. main exports the objects first, then requests the bus names, logs "ready" and enters the
// main loop, where the handlers run one at a time, so State needs no lock.
const char* kNotificationsXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Both interfaces belong to one node, so they are exported at the same path. GDBus checks argument
// types against this description before calling a handler, so a changed signature here needs the
// matching g_variant_get format in on_watcher_call.
const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.wrenmoore.TestControl">
    <method name="SetHostRegistered"><arg type="b" direction="in"/></method>
  </interface>
</node>)XML";

// Handlers receive a raw pointer to this through their user data, so it must outlive the object
// registrations.
struct State {
    std::string log_path;
    bool host = true;
    std::vector<std::string> items;
    guint32 next_id = 1;
    GDBusConnection* bus = nullptr;
};

// Opening in append mode and closing after each line keeps earlier content and flushes the line at
// once, so a reader polling the log sees it without waiting for this process to exit. If the file
// can't be opened, the line is dropped and the D-Bus call still gets its answer.
void log_line(State& s, const std::string& line) {
    FILE* f = std::fopen(s.log_path.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

void on_notifications_call(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        // The "&s" format borrows the string from params instead of copying it, so these pointers
        // must not be kept after the call.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &replaces);
        g_variant_get_child(params, 2, "&s", &icon);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        log_line(s, std::string("notify|") + app + "|" + summary + "|" + body);
        // Ids count up from 1: the first Notify returns 1, the second 2.
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", s.next_id++));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        // The "^as" format finds the end of the array by its null entry.
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else {
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(ssss)", "standin", "wrenmoore-tests", "1", "1.2"));
    }
}

void on_watcher_call(GDBusConnection* bus, const char* sender, const char*, const char* iface,
                     const char* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (g_strcmp0(iface, "org.wrenmoore.TestControl") == 0) {
        // GVariant writes a gboolean, which is int-sized, so a C++ bool can't be the target here.
        gboolean host = FALSE;
        g_variant_get(params, "(b)", &host);
        // Only the stored flag changes and no signal goes out; a client sees the new value when it
        // next reads IsStatusNotifierHostRegistered.
        s.host = host;
        g_dbus_method_invocation_return_value(call, nullptr);
        return;
    }
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // From sender ":1.7", the argument "/Item" becomes ":1.7/Item", while the bus name
    // "org.example.App" becomes "org.example.App/StatusNotifierItem". A host registration skips
    // this block and is just acknowledged.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // An object path names the item on the caller's connection.
        std::string entry =
            arg[0] == '/' ? std::string(sender) + arg : std::string(arg) + "/StatusNotifierItem";
        bool known = false;
        for (const auto& e : s.items)
            known = known || e == entry;
        // A repeated registration adds no second entry, but it is still logged and signalled.
        if (!known) s.items.push_back(entry);
        log_line(s, "item|" + entry);
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* name, GError**, gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(s.host);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    // Naming the array type up front lets an empty item list still produce a valid value.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& e : s.items)
        g_variant_builder_add(&b, "s", e.c_str());
    return g_variant_builder_end(&b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bus_standins <notification log>\n");
        return 2;
    }
    State state;
    state.log_path = argv[1];
    GError* error = nullptr;
    // GLib by default ends the process when this shared connection closes, so the program goes
    // away with its session bus.
    state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!state.bus) {
        std::fprintf(stderr, "bus_standins: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* notifications = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    GDBusNodeInfo* watcher = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable notifications_vtable = {
        on_notifications_call, nullptr, nullptr, {}};
    // The null entry is the property setter, which isn't needed because the XML declares every
    // property read-only.
    static const GDBusInterfaceVTable watcher_vtable = {
        on_watcher_call, on_watcher_property, nullptr, {}};
    g_dbus_connection_register_object(state.bus, "/org/freedesktop/Notifications",
                                      notifications->interfaces[0], &notifications_vtable, &state,
                                      nullptr, nullptr);
    // The interface array ends with a null pointer. Both interfaces share one handler, which tells
    // them apart by the interface name.
    for (int i = 0; watcher->interfaces[i]; ++i)
        g_dbus_connection_register_object(state.bus, "/StatusNotifierWatcher",
                                          watcher->interfaces[i], &watcher_vtable, &state, nullptr,
                                          nullptr);
    // Names come after the objects because a client may call as soon as a name appears, and a call
    // to an unregistered path would be answered with an error.
    for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"}) {
        GVariant* r = g_dbus_connection_call_sync(
            state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        if (!r) {
            std::fprintf(stderr, "bus_standins: %s\n", error->message);
            return 1;
        }
        g_variant_unref(r);
    }
    // Calls arriving between this line and the start of the loop wait in the main context, so a
    // test may act once it reads "ready".
    log_line(state, "ready");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
