#pragma once
// The desktop application's own records, each field once (core/json_fields.hpp): the release and
// the preference file it is kept in, the release-check view and the environment the page is
// given. The preference file is read as the replies are (reply mode).

#include "core/json_fields.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/site.hpp"
#include "gui/commands/update_info.hpp"
#include "gui/commands/update_store.hpp"

namespace wm::gui::records {

using json::field;
using json::kOptional;
using OptString = json::Opt<json::String>;

// A stored record may lack any key: the version is then empty.
inline constexpr json::Field<Release> release_fields[] = {
    field<json::String, &Release::version>("version", kOptional),
    field<OptString, &Release::published>("published", kOptional),
    field<OptString, &Release::notes_url>("notes_url", kOptional),
};

// The object form only, unknown keys passed over. The page offers the notes link to open: one
// that open_url would refuse is dropped here, as the release feed's reader drops it, and the
// rest of the release stands.
struct ReleaseKind {
    static Release read(const json::Value& v, const json::DecodeOptions& opt) {
        Release r;
        json::read_members(r, v, json::Fields<Release>(release_fields), "struct Release", opt);
        if (r.notes_url && !is_site_link(*r.notes_url)) r.notes_url.reset();
        return r;
    }
    static void write(json::Writer& w, const Release& r) {
        json::write_record(w, r, json::Fields<Release>(release_fields));
    }
};

// The file's format version: read as it stands, always written as the one this build writes.
struct SchemaVersion {
    static uint32_t read(const json::Value& v, const json::DecodeOptions& opt) {
        return json::expect_u32(v, opt);
    }
    static void write(json::Writer& w, uint32_t) { w.u64(1); }
};

inline constexpr json::Field<Prefs> prefs_fields[] = {
    field<SchemaVersion, &Prefs::schema>("schema", kOptional),
    field<json::Bool, &Prefs::enabled>("enabled", kOptional),
    field<json::Bool, &Prefs::disclosed>("disclosed", kOptional),
    field<json::Opt<json::U64>, &Prefs::last_check_unix>("last_check_unix", kOptional),
    field<json::Opt<ReleaseKind>, &Prefs::latest>("latest", kOptional),
    field<OptString, &Prefs::dismissed_version>("dismissed_version", kOptional),
    field<OptString, &Prefs::check_error>("check_error", kOptional),
};

inline constexpr json::Field<UpdateInfo> update_info_fields[] = {
    field<json::Bool, &UpdateInfo::enabled>("enabled"),
    field<json::Bool, &UpdateInfo::disclosed>("disclosed"),
    field<json::String, &UpdateInfo::current>("current"),
    field<json::Opt<ReleaseKind>, &UpdateInfo::latest>("latest"),
    field<json::Bool, &UpdateInfo::available>("available"),
    field<json::Bool, &UpdateInfo::dismissed>("dismissed"),
    field<json::Bool, &UpdateInfo::checking>("checking"),
    field<json::Opt<json::U64>, &UpdateInfo::last_check_unix>("last_check_unix"),
    field<json::String, &UpdateInfo::status>("status"),
    field<OptString, &UpdateInfo::notice>("notice"),
    field<OptString, &UpdateInfo::persist_error>("persist_error"),
};
inline constexpr json::Record<UpdateInfo> update_info_record{"struct UpdateInfo",
                                                             update_info_fields};

inline constexpr json::Field<AppEnv> app_env_fields[] = {
    field<json::Bool, &AppEnv::appimage>("appimage"),
    field<json::String, &AppEnv::gui_version>("gui_version"),
    field<json::Bool, &AppEnv::packaged_daemon>("packaged_daemon"),
    field<json::Bool, &AppEnv::local_daemon>("local_daemon"),
};
inline constexpr json::Record<AppEnv> app_env_record{"struct AppEnv", app_env_fields};

}  // namespace wm::gui::records
