// Sends one desktop notification through the application's notifier and waits until it has
// left for the bus.
//
//   notify_probe <title> <body>

#include <gio/gio.h>

#include "gui/shell/host_notify.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    wm::gui::Notifier notifier;
    notifier.notify(argv[1], argv[2]);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 1;
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return 0;
}
