/*
 * Builds the sender's identity once, when a Notifier is constructed, and attaches it to each
 * message sent afterwards. The constructor reads APPDIR and opens the session bus synchronously,
 * so that wait falls at construction. notify() then only reads those two members, packs them with
 * the title and body into one D-Bus call and returns without waiting for the server.
 */
#include "gui/shell/host_notify.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "gui/shell/app_context.hpp"

namespace wm::gui {

namespace {

// The desktop file's Icon=, installed under this name into the image's icon theme.
constexpr const char* kIconName = "wrenmoore";
constexpr const char* kImageIcon = "usr/share/icons/hicolor/256x256/apps/wrenmoore.png";

}  // namespace

NotificationSender notification_sender(const char* appdir) {
    NotificationSender sender{kIconName, std::string(kAppId), std::nullopt};
    // Outside the image the themed icon name is the sole icon given; image_uri stays unset and
    // notify() leaves out the image-path hint.
    if (!appdir || !*appdir) return sender;
    const std::filesystem::path icon = std::filesystem::path(appdir) / kImageIcon;
    std::error_code ec;
    // The error_code overload turns an unreadable or missing path into false, where the other
    // overload could throw out of the constructor.
    if (!std::filesystem::is_regular_file(icon, ec)) return sender;
    // GLib allocates the URI: it is copied into the string and then freed here. A failed
    // conversion returns null and leaves image_uri unset.
    if (gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr)) {
        sender.image_uri = uri;
        g_free(uri);
    }
    return sender;
}

Notifier::Notifier() : sender_(notification_sender(std::getenv("APPDIR"))) {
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
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(sender_.desktop_entry.c_str()));
    if (sender_.image_uri)
        g_variant_builder_add(&hints, "{sv}", "image-path",
                              g_variant_new_string(sender_.image_uri->c_str()));
    // g_variant_new consumes both builders, so neither needs clearing. The 0 replaces no earlier
    // notification and the -1 leaves the expiry to the server. With no callback the reply and
    // errors are discarded.
    g_dbus_connection_call(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Wrenmoore", 0u, sender_.app_icon.c_str(), title.c_str(),
                      body.c_str(), &actions, &hints, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace wm::gui
