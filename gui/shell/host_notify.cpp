#include "gui/shell/host_notify.hpp"

#include <gio/gio.h>

namespace wm::gui {

Notifier::Notifier() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

Notifier::~Notifier() {
    if (bus_) g_object_unref(bus_);
}

void Notifier::notify(const std::string& title, const std::string& body) {
    if (!bus_) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Wrenmoore", 0u, "", title.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace wm::gui
