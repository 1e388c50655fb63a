#pragma once
// The tray indicator, through the appindicator library loaded at run time (Ayatana's or the
// older one, whichever is there). Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace wm::gui {

class TrayIndicator {
  public:
    ~TrayIndicator();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    struct Error {
        bool library_missing = false;  // no name of the library loads
        std::string text;
    };

    // Loads the library (once) and creates an active indicator with the icon `icon_name` found
    // in `icon_dir`. On failure `error` says why; without the library its text is "Failed to
    // load ayatana-appindicator3 or appindicator3 dynamic library" and one line of the loader's
    // error for each name tried.
    static std::unique_ptr<TrayIndicator> create(const std::string& indicator_id,
                                                 const std::string& icon_dir,
                                                 const std::string& icon_name, Error& error);

    // Takes over `menu` (a floating reference is sunk); the old menu is dropped.
    void set_menu(GtkMenu* menu);
    // The library exports no tooltip: the indicator's title is the text the tray host shows.
    void set_tooltip(const std::string& text);

    // The library's entry points, loaded once.
    struct Api;

  private:
    TrayIndicator(const Api* api, GObject* indicator) : api_(api), indicator_(indicator) {}
    const Api* api_;
    GObject* indicator_;
    GtkMenu* menu_ = nullptr;
};

}  // namespace wm::gui
