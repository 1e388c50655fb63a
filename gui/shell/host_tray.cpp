#include "gui/shell/host_tray.hpp"

#include <dlfcn.h>
#include <glib.h>

#include <array>
#include <cstdlib>

namespace wm::gui {

struct TrayIndicator::Api {
    using New = GObject* (*)(const gchar*, const gchar*, int);
    using SetStatus = void (*)(GObject*, int);
    using SetMenu = void (*)(GObject*, GtkMenu*);
    using SetString = void (*)(GObject*, const gchar*);

    New new_indicator = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetString set_icon_theme_path = nullptr;
    SetString set_title = nullptr;
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

constexpr std::array<const char*, 4> kLibraryNames{
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
    "libappindicator3.so"};

// Loaded once and kept for the life of the process.
const TrayIndicator::Api* load_api(std::string& error) {
    static TrayIndicator::Api api;
    static bool loaded = false;
    static std::string load_error;
    if (loaded) return &api;
    if (!load_error.empty()) {
        error = load_error;
        return nullptr;
    }
    std::string tried;
    for (const char* name : kLibraryNames) {
        void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = ::dlerror();
            tried += "\n";
            tried += why ? why : name;
            continue;
        }
        // A library that lacks the entry points stays loaded: unloading GTK-linked code is unsafe.
        api.new_indicator =
            reinterpret_cast<TrayIndicator::Api::New>(::dlsym(lib, "app_indicator_new"));
        api.set_status = reinterpret_cast<TrayIndicator::Api::SetStatus>(
            ::dlsym(lib, "app_indicator_set_status"));
        api.set_menu =
            reinterpret_cast<TrayIndicator::Api::SetMenu>(::dlsym(lib, "app_indicator_set_menu"));
        api.set_icon_theme_path = reinterpret_cast<TrayIndicator::Api::SetString>(
            ::dlsym(lib, "app_indicator_set_icon_theme_path"));
        api.set_title = reinterpret_cast<TrayIndicator::Api::SetString>(
            ::dlsym(lib, "app_indicator_set_title"));
        if (api.new_indicator && api.set_status && api.set_menu) {
            loaded = true;
            return &api;
        }
        tried += "\n";
        tried += name;
        tried += ": missing the indicator functions";
        api = {};
    }
    load_error = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library" + tried;
    error = load_error;
    return nullptr;
}

// Puts `dir` on the search path of the toolkit's default icon theme, once. Without a tray host
// the library falls back to a status icon of the toolkit and first looks whether its icon
// directory is on that search path; when it is not, that search reads past the end of the path
// list and may crash. With the directory already there, the search stops at it.
void add_to_icon_search_path(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i)
        present = dir == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// The directory as the library keeps it: absolute, with no links left to resolve, so that the
// search above and the library's own compare the same text.
std::string canonical_dir(const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return dir;
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

std::unique_ptr<TrayIndicator> TrayIndicator::create(const std::string& indicator_id,
                                                     const std::string& icon_dir,
                                                     const std::string& icon_name, Error& error) {
    const Api* api = load_api(error.text);
    if (!api) {
        error.library_missing = true;
        return nullptr;
    }
    GObject* indicator =
        api->new_indicator(indicator_id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
    if (!indicator) {
        error.text = "the tray indicator could not be created";
        return nullptr;
    }
    if (api->set_icon_theme_path) {
        const std::string dir = canonical_dir(icon_dir);
        add_to_icon_search_path(dir);
        api->set_icon_theme_path(indicator, dir.c_str());
    }
    api->set_status(indicator, kStatusActive);
    return std::unique_ptr<TrayIndicator>(new TrayIndicator(api, indicator));
}

TrayIndicator::~TrayIndicator() {
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
}

void TrayIndicator::set_menu(GtkMenu* menu) {
    g_object_ref_sink(menu);
    api_->set_menu(indicator_, menu);
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
}

void TrayIndicator::set_tooltip(const std::string& text) {
    if (api_->set_title) api_->set_title(indicator_, text.c_str());
}

}  // namespace wm::gui
