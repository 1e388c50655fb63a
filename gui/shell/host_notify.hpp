#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
// Fire-and-forget: a notification that cannot be shown is dropped without a message.

#include <gio/gio.h>

#include <optional>
#include <string>

namespace wm::gui {

// How a notification names its sender to the server: the icon theme's name, the desktop file
// (without .desktop), and from the image the icon file inside it as a file URI, since the theme
// has no icon for an image that was never installed.
struct NotificationSender {
    std::string app_icon;
    std::string desktop_entry;
    std::optional<std::string> image_uri;
};
// `appdir` is APPDIR (null or empty outside the image); the icon file is named only where it
// exists.
NotificationSender notification_sender(const char* appdir);

class Notifier {
  public:
    // Connects to the session bus; without one every notification is dropped.
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Safe from any thread.
    void notify(const std::string& title, const std::string& body);

  private:
    GDBusConnection* bus_ = nullptr;
    NotificationSender sender_;
};

}  // namespace wm::gui
