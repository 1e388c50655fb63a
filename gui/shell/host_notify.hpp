#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
// Fire-and-forget: a notification that cannot be shown is dropped without a message.

#include <gio/gio.h>

#include <string>

namespace wm::gui {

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
};

}  // namespace wm::gui
