/*
 * Builds the release-check state from the environment and the preference file, and writes the
 * preferences back. Loading resolves the path first, then reads and decodes the file; a problem on
 * the way becomes persist_error text with checks switched off. Saving goes the other way: make the
 * directory, restrict it, write a temporary file, sync it, rename it over the old one. Helpers
 * report failures as return values, and only the decoder's exception has to be caught.
 */
#include "gui/commands/update_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/model.hpp"
#include "core/text.hpp"
#include "gui/commands/gui_records.hpp"
#include "gui/commands/reply_decode.hpp"
#include "gui/commands/site.hpp"

namespace wm::gui {

namespace {

constexpr std::string_view kNoConfigDir =
    "No config directory ($XDG_CONFIG_HOME or $HOME) \u2014 the update-check preference cannot "
    "be kept, so checks are off.";

std::string os_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string unreadable_text(const std::string& reason) {
    return "The update-check preference file could not be read (" + reason +
           "); checks are off for this session \u2014 turning them on rewrites it.";
}

// An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME instead of
// giving a path under the root directory.
std::optional<std::string> nonempty_env(const char* value) {
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// ---- Reading ------------------------------------------------------------------------------

Prefs read_prefs_value(const json::Value& v) {
    Prefs p;
    json::read_members(p, v, json::Fields<Prefs>(records::prefs_fields), "struct Prefs",
                       reply_options);
    return p;
}

// The whole file as text; ENOENT is returned as such, other failures as their reason.
struct FileRead {
    std::string text;
    bool missing = false;
    std::optional<std::string> failure;
};

FileRead read_whole_file(const std::string& path) {
    FileRead out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is kept apart from the failures because it is the normal first start,
        // which leaves checks on.
        if (errno == ENOENT)
            out.missing = true;
        else
            out.failure = os_text(errno);
        return out;
    }
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal may interrupt the read before any byte arrives; that is retried and is not
            // a failure.
            if (errno == EINTR) continue;
            out.failure = os_text(errno);
            break;
        }
        out.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The check runs on the whole text, since a multi-byte character may be split between two
    // 8192-byte reads.
    if (!out.failure && !is_valid_utf8(out.text))
        out.failure = "stream did not contain valid UTF-8";
    return out;
}

// ---- Writing ------------------------------------------------------------------------------

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the default mode; an existing directory is fine. The error is that of the
// directory itself: a missing parent is made first, anything else is the answer.
std::optional<int> create_dir_all(const std::string& dir) {
    // Works from the full path backwards. With only /h present, making /h/.config/wrenmoore fails
    // with ENOENT, the recursive call makes /h/.config, and the second mkdir then succeeds.
    if (dir.empty()) return std::nullopt;
    if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
    int err = errno;
    if (err != ENOENT) {
        // Whatever error mkdir gave, a directory that is already there is enough; a plain file of
        // that name is not.
        if (is_directory(dir)) return std::nullopt;
        return err;
    }
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = create_dir_all(dir.substr(0, slash))) return parent;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
    err = errno;
    // Another process may have made the directory between the two attempts, so its presence is
    // again accepted.
    if (is_directory(dir)) return std::nullopt;
    return err;
}

// Continues after short writes until all bytes are out. The err argument is set only when the
// result is false.
bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        // A write of zero bytes makes no progress, so it is reported as an I/O error rather than
        // retried without end.
        if (n == 0) {
            err = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Best effort: the rename is done, and a failure here would not undo it.
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Why the file could not be written, or nothing.
std::optional<std::string> write_prefs_file(const std::string& path, const Prefs& prefs) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "preference path has no directory";
    // For a file directly under the root the slash is at index 0, and the part before it would be
    // empty: "/a.json" gives "/" and "a.json".
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (auto err = create_dir_all(dir)) return "creating " + dir + ": " + os_text(*err);
    // The mode given to mkdir does not reach a directory that already existed, so it is set here
    // on each save. If it cannot be set, nothing is written.
    while (::chmod(dir.c_str(), 0700) != 0) {
        if (errno != EINTR) return "restricting " + dir + ": " + os_text(errno);
    }
    if (name.empty() || !is_valid_utf8(name)) return "preference path has no file name";

    // A new name beside the file, created exclusively with mode 0600: nothing planted in the
    // directory (a link, a file of a name known ahead) is followed, truncated or reused.
    std::string tmp = (dir == "/" ? "" : dir) + "/" + name + ".XXXXXX.tmp";
    // The 4 is the length of ".tmp", the suffix after the six X characters. The call replaces
    // these in place, so tmp holds the real name for the rename and the unlink below.
    const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) return "writing " + path + ": " + os_text(errno);
    // On disk before it replaces the old file, so a crash leaves one or the other whole.
    auto write_sync_rename = [&]() -> int {
        int e = 0;
        if (!write_all(fd, prefs_file_text(prefs), e)) return e;
        if (::fsync(fd) != 0) return errno;
        // Both names are in the same directory, so the rename stays within one file system and
        // replaces the old file in one step.
        if (::rename(tmp.c_str(), path.c_str()) != 0) return errno;
        return 0;
    };
    // The error number is taken as a value before close and unlink run, because either may
    // overwrite errno.
    const int err = write_sync_rename();
    ::close(fd);
    if (err != 0) {
        ::unlink(tmp.c_str());
        return "writing " + path + ": " + os_text(err);
    }
    sync_directory(dir);
    return std::nullopt;
}

}  // namespace

// For example, no XDG_CONFIG_HOME and a HOME of /home/u give
// /home/u/.config/wrenmoore/update-check.json.
std::optional<std::string> prefs_path_from(const char* xdg_config_home, const char* home) {
    std::string base;
    if (auto xdg = nonempty_env(xdg_config_home))
        base = *xdg;
    else if (auto h = nonempty_env(home))
        base = *h + "/.config";
    else
        return std::nullopt;
    return base + "/wrenmoore/" + std::string(kPrefsFileName);
}

Prefs read_prefs(std::string_view text) {
    return json::decode_document(text, [](const json::Value& v) { return read_prefs_value(v); });
}

std::string prefs_file_text(const Prefs& p) {
    json::Writer w(true);
    json::write_record(w, p, json::Fields<Prefs>(records::prefs_fields));
    return w.take() + "\n";
}

StoreFields load_update_store_fields() {
    StoreFields s;
    const char* feed = std::getenv("WRENMOORE_UPDATE_URL");
    // An override that is only white space or not valid UTF-8 is ignored, and the default feed is
    // used.
    if (feed && is_valid_utf8(feed) && !trim_white_space(feed).empty())
        s.feed_url = feed;
    else
        s.feed_url = "https://" + std::string(kMakerSite) + "/downloads/latest.json";
    s.path = prefs_path_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    s.appimage = std::getenv("APPIMAGE") != nullptr;
    s.current = std::string(kVersion);
    s.user_agent = "Wrenmoore/" + s.current + " (linux)";
    // Without a path the choice cannot be kept, so checks stay off and the reason is shown. The
    // fields set above are already filled in.
    if (!s.path) {
        s.prefs.enabled = false;
        s.persist_error = std::string(kNoConfigDir);
        return s;
    }
    const FileRead file = read_whole_file(*s.path);
    // No file yet: the defaults stand, with checks enabled and no error to show.
    if (file.missing) return s;
    std::optional<std::string> reason = file.failure;
    if (!reason) {
        try {
            s.prefs = read_prefs(file.text);
        } catch (const Error& e) {
            reason = e.message();
        }
    }
    // Unreadable and undecodable files end alike: default preferences with checks off. The file
    // itself is left as it is until the next save replaces it.
    if (reason) {
        s.prefs = Prefs{};
        s.prefs.enabled = false;
        s.persist_error = unreadable_text(*reason);
    }
    return s;
}

std::unique_ptr<Store> load_update_store() {
    return std::make_unique<Store>(load_update_store_fields());
}

// A failure is only recorded in persist_error; the preferences in memory keep their new values for
// this session. A later successful save clears the message, including one left by loading.
void save_update_prefs(StoreFields& store) {
    if (!store.path) return;
    if (auto failure = write_prefs_file(*store.path, store.prefs))
        store.persist_error = "The update-check preference could not be saved (" + *failure +
                              "); it will not survive a restart.";
    else
        store.persist_error.reset();
}

uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before 1970 gives a negative count, which would become a huge number when converted
    // to unsigned.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace wm::gui
