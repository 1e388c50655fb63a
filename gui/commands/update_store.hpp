#pragma once
// The release-check state (`Store`) and the one file it survives restarts in,
// {config}/wrenmoore/update-check.json. Every user takes the Store's lock for a short critical
// section; the preference file is written inside it, never while waiting for the network.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wm::gui {

struct Release {
    std::string version;  // canonical semantic version; empty when a stored record has none
    std::optional<std::string> published;
    std::optional<std::string> notes_url;
    bool operator==(const Release&) const = default;
};

// The content of update-check.json; every member defaults when the file lacks it.
struct Prefs {
    uint32_t schema = 1;
    bool enabled = true;
    bool disclosed = false;
    std::optional<uint64_t> last_check_unix;
    std::optional<Release> latest;
    std::optional<std::string> dismissed_version;
    std::optional<std::string> check_error;
    bool operator==(const Prefs&) const = default;
};

// Everything the release check knows. Reached only through Store::lock().
struct StoreFields {
    Prefs prefs;
    std::optional<std::string> path;  // the preference file; none without a config directory
    std::string feed_url;
    std::string user_agent;
    std::string current;  // the application's version
    bool appimage = false;
    bool checking = false;
    std::optional<uint64_t> last_attempt_unix;
    std::optional<std::chrono::steady_clock::time_point> disclosed_at;
    std::optional<std::string> retry_status;
    std::optional<std::string> persist_error;
};

// One per application, created at start and never replaced.
class Store {
  public:
    explicit Store(StoreFields fields) : fields_(std::move(fields)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The fields while the lock is held.
    class Locked {
      public:
        explicit Locked(Store& store) : lock_(store.mutex_), fields_(&store.fields_) {}
        StoreFields& operator*() const { return *fields_; }
        StoreFields* operator->() const { return fields_; }

      private:
        std::unique_lock<std::mutex> lock_;
        StoreFields* fields_;
    };

    Locked lock() { return Locked(*this); }

  private:
    std::mutex mutex_;
    StoreFields fields_;
};

inline constexpr std::string_view kPrefsFileName = "update-check.json";

// {XDG_CONFIG_HOME}/wrenmoore/update-check.json, else {HOME}/.config/wrenmoore/...; a variable
// counts when it is set and not empty. Null pointers stand for unset variables.
std::optional<std::string> prefs_path_from(const char* xdg_config_home, const char* home);

// Reads the environment and the preference file. Never fails: a problem ends up in
// `persist_error`, with checks off.
StoreFields load_update_store_fields();
std::unique_ptr<Store> load_update_store();

// Writes `prefs` through a temporary file and a rename, in a directory of mode 0700, and sets or
// clears `persist_error`. Does nothing without a path. The caller holds the lock.
void save_update_prefs(StoreFields& store);

// The file's format. read_prefs throws wm::Error with the reader's description and position.
Prefs read_prefs(std::string_view text);
std::string prefs_file_text(const Prefs& prefs);

// Whole seconds since the Unix epoch; 0 before it.
uint64_t unix_now();

}  // namespace wm::gui
