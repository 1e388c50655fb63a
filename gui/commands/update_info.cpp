/*
 * Turns the release-check fields into the record the page shows, with a status line and an
 * optional notice, and serializes that record. The record is a copy made under one hold of the
 * Store's lock, so its members agree with each other and it can be used after the lock is gone.
 * The status line and the notice are decided separately.
 */
#include "gui/commands/update_info.hpp"

#include "gui/commands/app_env.hpp"
#include "gui/commands/gui_records.hpp"

namespace wm::gui {

// Divisions round down: 7199 seconds gives "1 h ago". Ages from 86400 to 172799 take the singular
// line, so the plural one starts at 2.
std::string age_phrase(uint64_t age) {
    if (age < 60) return "just now";
    if (age < 3600) return std::to_string(age / 60) + " min ago";
    if (age < 86400) return std::to_string(age / 3600) + " h ago";
    if (age < 172800) return "1 day ago";
    return std::to_string(age / 86400) + " days ago";
}

UpdateInfo build_update_info(const StoreFields& store, uint64_t now) {
    const Prefs& prefs = store.prefs;
    UpdateInfo info;
    info.enabled = prefs.enabled;
    info.disclosed = prefs.disclosed;
    info.current = store.current;
    info.latest = prefs.latest;
    info.available = prefs.latest && semver::is_newer(prefs.latest->version, store.current);
    info.dismissed = prefs.latest && prefs.dismissed_version &&
                     *prefs.dismissed_version == prefs.latest->version;
    info.checking = store.checking;
    info.last_check_unix = prefs.last_check_unix;
    info.persist_error = store.persist_error;

    // The first match wins: a running check hides a retry status, which in turn hides the result
    // of the last finished check.
    if (store.checking) {
        info.status = "Checking\u2026";
    } else if (store.retry_status) {
        info.status = *store.retry_status;
    } else if (!prefs.last_check_unix) {
        info.status = "Not checked yet.";
    } else {
        const uint64_t last = *prefs.last_check_unix;
        // If the clock was set back, last lies after now and the unsigned difference would wrap to
        // a huge age; zero reads as "just now".
        const std::string when = "Checked " + age_phrase(now > last ? now - last : 0) + ": ";
        if (prefs.check_error)
            info.status = when + *prefs.check_error;
        else if (info.available)
            info.status = when + "Wrenmoore " + prefs.latest->version + " is available.";
        else
            info.status = when + "up to date (" + store.current + ").";
    }

    // Dismissing a release or switching checks off removes only the notice; the status line may
    // still name the release as available.
    if (info.available && prefs.enabled && !info.dismissed) {
        std::string notice = "Wrenmoore " + prefs.latest->version + " is available";
        if (prefs.latest->published) notice += " (released " + *prefs.latest->published + ")";
        notice += " \u2014 you have " + store.current + ".";
        if (store.appimage)
            notice +=
                " After replacing the AppImage, the Status tab will offer \"Update system "
                "service\".";
        info.notice = std::move(notice);
    }
    return info;
}

UpdateInfo update_info_locked(Store& store, uint64_t now) {
    const Store::Locked fields = store.lock();
    return build_update_info(*fields, now);
}

std::string update_info_json(const UpdateInfo& info) {
    json::Writer w;
    records::update_info_record.write(w, info);
    return w.take();
}

UpdateInfo get_update_info(Store& store) {
    return update_info_locked(store, unix_now());
}

UpdateInfo set_update_check_enabled(Store& store, bool enabled) {
    const uint64_t now = unix_now();
    // One hold of the lock covers the change, the save and the view, so the returned persist_error
    // is the one this save left. The mutex is not recursive: calling update_info_locked here would
    // lock it twice.
    const Store::Locked fields = store.lock();
    if (fields->path) {
        fields->prefs.enabled = enabled;
        if (!enabled) fields->retry_status.reset();
        save_update_prefs(*fields);
    }
    return build_update_info(*fields, now);
}

}  // namespace wm::gui
