#pragma once
// The release-check view for the page: one record built from the Store at a given second, and
// the two commands that read and switch it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.hpp"
#include "gui/commands/update_store.hpp"

namespace wm::gui {

struct UpdateInfo {
    bool enabled = false;
    bool disclosed = false;
    std::string current;
    std::optional<Release> latest;
    bool available = false;  // latest is newer than current
    bool dismissed = false;  // the user hid the notice for exactly this latest version
    bool checking = false;
    std::optional<uint64_t> last_check_unix;
    std::string status;
    std::optional<std::string> notice;
    std::optional<std::string> persist_error;
    bool operator==(const UpdateInfo&) const = default;
};

// From the locked Store's fields; changes nothing.
UpdateInfo build_update_info(const StoreFields& store, uint64_t now);
// Takes the lock for the build.
UpdateInfo update_info_locked(Store& store, uint64_t now);

// "just now", "5 min ago", "3 h ago", "1 day ago", "4 days ago".
std::string age_phrase(uint64_t age_secs);

// The object with keys enabled, disclosed, current, latest, available, dismissed, checking,
// last_check_unix, status, notice, persist_error.
std::string update_info_json(const UpdateInfo& info);

// The command bodies: the view at the current second. Switching needs a config directory;
// without one nothing changes. Turning checks off also drops a pending retry status.
UpdateInfo get_update_info(Store& store);
UpdateInfo set_update_check_enabled(Store& store, bool enabled);

}  // namespace wm::gui
