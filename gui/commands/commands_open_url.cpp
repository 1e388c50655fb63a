/*
 * Opens a link by starting xdg-open, once refuse_url has let the link through. When the program
 * runs from an AppImage, the child gets an environment without the image's own settings and paths,
 * and a working directory chosen anew. The program is looked up along the PATH that the child will
 * receive. A started child is waited for by a thread of its own or, if that thread cannot start,
 * by a polling coroutine on the executor, so it does not stay behind as a zombie. The reply is
 * given without waiting for the child to end.
 */
#include "gui/commands/commands_open_url.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "gui/commands/client.hpp"

extern char** environ;

namespace wm::gui {

namespace {

// Dropped whatever their value. A setting such as GTK_THEME need not contain the image's path, so
// mentions_image would let it through.
constexpr std::array<std::string_view, 7> kImageVariables{
    "OWD", "ARGV0", "APPDIR", "APPIMAGE", "GTK_THEME", "GDK_BACKEND", "PYTHONDONTWRITEBYTECODE"};

// Cleaned part by part, so that entries outside the image survive. Under the rule for other
// variables, a single part inside the image would cost the whole list.
constexpr std::array<std::string_view, 12> kSearchPathVariables{"PATH",
                                                                "PERLLIB",
                                                                "GTK_PATH",
                                                                "PYTHONPATH",
                                                                "XDG_DATA_DIRS",
                                                                "XDG_CONFIG_DIRS",
                                                                "QT_PLUGIN_PATH",
                                                                "LD_LIBRARY_PATH",
                                                                "GI_TYPELIB_PATH",
                                                                "GSETTINGS_SCHEMA_DIR",
                                                                "GST_PLUGIN_SYSTEM_PATH",
                                                                "GST_PLUGIN_SYSTEM_PATH_1_0"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

// The slash after `dir` is required: with `/tmp/app`, the path `/tmp/app/usr` is below it,
// `/tmp/application` is not, and neither is `/tmp/app` itself. Callers test for equality
// separately.
bool below(std::string_view path, std::string_view dir) {
    return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// The parts of a ":" list that lie outside the image, in their order.
std::string clean_search_path(std::string_view value, std::string_view image_dir) {
    std::string out;
    size_t start = 0;
    // With the image at `/tmp/app`, `/tmp/app/usr/bin:/usr/bin::/bin` becomes `/usr/bin:/bin`. The
    // last part sets `end` to the size, so `start` moves one past it and the loop stops.
    while (start <= value.size()) {
        size_t end = value.find(':', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view part = value.substr(start, end - start);
        // Empty parts go too, because search lists such as PATH read them as the current
        // directory.
        if (!part.empty() && part != image_dir && !below(part, image_dir)) {
            if (!out.empty()) out += ':';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// The image directory followed by "/", ":" or the end of the value, anywhere in it.
bool mentions_image(std::string_view value, std::string_view image_dir) {
    // The search goes on after a hit that is only the start of a longer name. In
    // `/tmp/application:/tmp/app` the hit at 0 is followed by `l` and does not count; the one at
    // 17 ends the value and does.
    for (size_t at = value.find(image_dir); at != std::string_view::npos;
         at = value.find(image_dir, at + 1)) {
        const size_t after = at + image_dir.size();
        if (after == value.size() || value[after] == '/' || value[after] == ':') return true;
    }
    return false;
}

// Accepts null, because the callers pass on what getenv returned for a variable that may be unset.
bool is_directory(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}

// The last matching entry wins. `found` tells an unset variable from an empty one: `PATH=` gives
// an empty value with `found` true. The returned view points into `env` and is valid only while
// those strings are unchanged.
std::string_view variable_value(const std::vector<std::string>& env, std::string_view name,
                                bool& found) {
    found = false;
    std::string_view value;
    for (const std::string& entry : env) {
        const std::string_view e(entry);
        if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=') {
            value = e.substr(name.size() + 1);
            found = true;
        }
    }
    return value;
}

// Starts `argv[0]` looked up along `search_path` (the PATH the child receives), with the
// standard streams on /dev/null. Returns the child's pid, or the errno of the failure.
struct Spawned {
    // A pid of -1 marks failure; only then does `error` carry an errno.
    pid_t pid = -1;
    int error = 0;
};

Spawned spawn_along_path(std::string_view program, const std::vector<std::string>& argv_text,
                         const std::vector<std::string>& env_text, std::string_view search_path,
                         const std::optional<std::string>& cwd) {
    // The pointer arrays borrow the callers' strings, which must stay alive and unmodified until
    // the last posix_spawn call. Both arrays need the closing null.
    std::vector<char*> argv;
    for (const std::string& a : argv_text)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env_text)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The change of directory happens in the child, so this process and its other threads keep
    // theirs.
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals are inherited through exec. The child therefore starts with an
    // empty mask and default handling, whatever this process has set; without the two flags below,
    // posix_spawn would disregard both sets.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    Spawned out;
    // The answer if no directory on the path holds the program.
    out.error = ENOENT;
    bool denied = false;
    size_t start = 0;
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        std::string dir(search_path.substr(start, end - start));
        start = end + 1;
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(program);
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0) continue;
        pid_t pid = -1;
        const int rc =
            posix_spawn(&pid, candidate.c_str(), &actions, &attr, argv.data(), envp.data());
        if (rc == 0) {
            out.pid = pid;
            out.error = 0;
            break;
        }
        // A candidate that may not be executed does not end the search, since a later directory
        // can hold one that may. The refusal is remembered for the final error.
        if (rc == EACCES) {
            denied = true;
            continue;
        }
        // These errors concern this candidate alone. Any other, such as a lack of memory, ends the
        // search and is reported as it is.
        if (rc == ENOENT || rc == ENOTDIR || rc == ENOEXEC) continue;
        out.error = rc;
        break;
    }
    // If the only xdg-open found was not executable, the user reads of a permission problem
    // instead of a missing file. Errors that ended the loop early are not replaced.
    if (out.pid < 0 && out.error == ENOENT && denied) out.error = EACCES;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return out;
}

}  // namespace

// None means that the link may be opened; otherwise the result is the message for the page.
std::optional<std::string> refuse_url(std::string_view url, std::string_view site) {
    if (is_site_link(url, site)) return std::nullopt;
    return "Refused to open a link that is not on " + std::string(site) + ".";
}

// Both variables must be set for the process to count as running from an image; otherwise the
// child's environment is left alone.
std::optional<std::string> image_directory(const char* appimage, const char* appdir) {
    // An empty APPDIR names no directory; every value would "contain" it.
    if (!appimage || !appdir || !*appdir) return std::nullopt;
    std::string dir(appdir);
    // The path tests expect the separator right after the directory, so `/tmp/app//` has to become
    // `/tmp/app`. The size check keeps a lone `/` from becoming empty.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::vector<std::string> image_child_environment(const std::vector<std::string>& environment,
                                                 std::string_view image_dir) {
    std::vector<std::string> out;
    bool has_path = false;
    for (const std::string& entry : environment) {
        // The search starts at the second character, so an entry beginning with `=` keeps that
        // sign in its name: `=A=b` splits into `=A` and `b`. An entry with no separator is all
        // name, with an empty value.
        const size_t eq = entry.find('=', entry.empty() ? 0 : 1);
        const std::string_view name = std::string_view(entry).substr(0, eq);
        const std::string_view value =
            eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
        if (listed(kImageVariables, name)) continue;
        if (listed(kSearchPathVariables, name)) {
            const std::string cleaned = clean_search_path(value, image_dir);
            // A list with nothing left is omitted instead of being passed on empty. For PATH this
            // leaves has_path false, and the default is added after the loop.
            if (cleaned.empty()) continue;
            out.push_back(std::string(name) + "=" + cleaned);
            if (name == "PATH") has_path = true;
            continue;
        }
        // Outside the two lists a value is kept unchanged or dropped whole, since its format is
        // not known here.
        if (mentions_image(value, image_dir)) continue;
        out.push_back(entry);
    }
    if (!has_path) out.push_back("PATH=" + std::string(kDefaultSearchPath));
    return out;
}

// Prefers the directory the image was started from, then the home directory, then the root. Each
// candidate is checked, because it may be unset or no longer exist.
std::string image_child_directory(const char* owd, const char* home) {
    if (is_directory(owd)) return owd;
    if (is_directory(home)) return home;
    return "/";
}

// Nobody joins the thread, so `work` must own everything it uses. The std::thread constructor
// throws when no thread can be created, and reap_when_done relies on that.
void start_detached_thread(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

namespace {

// The runtime's look for the end of a child whose own waiting thread could not be started.
asio::awaitable<void> poll_until_reaped(pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With WNOHANG, waitpid returns 0 while the child still runs. Its pid, once reaped, or -1 on
    // an error ends the loop. Between looks the coroutine is suspended and holds no thread.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

void reap_when_done(pid_t pid, const asio::any_io_executor& executor, ThreadStarter start_thread) {
    try {
        // The thread captures only the pid and so depends on no object's lifetime. An interrupted
        // wait is repeated; any other error ends it.
        start_thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        });
    } catch (...) {
        // The child is already running, so failing to get a thread must not fail the command; the
        // executor takes over the waiting.
        asio::co_spawn(executor, poll_until_reaped(pid), asio::detached);
    }
}

CommandReply open_url(std::string_view url, const asio::any_io_executor& executor) {
    if (auto refusal = refuse_url(url)) return CommandReply::failure(*refusal);

    std::vector<std::string> env = current_environment();
    std::optional<std::string> cwd;
    // Outside an image the child gets the full environment and, with `cwd` unset, inherits this
    // process's working directory.
    if (const auto image_dir = image_directory(std::getenv("APPIMAGE"), std::getenv("APPDIR"))) {
        env = image_child_environment(env, *image_dir);
        cwd = image_child_directory(std::getenv("OWD"), std::getenv("HOME"));
    }
    bool has_path = false;
    // Read after the cleaning, so the lookup does not find an xdg-open inside the image through
    // the old PATH. The value is copied because the function returns a view into `env`.
    std::string search_path(variable_value(env, "PATH", has_path));
    // Without PATH, the lookup of execvp.
    if (!has_path) search_path = "/bin:/usr/bin";

    // The link is one argument of its own and no shell is involved in this start, so characters
    // such as `&` or `;` reach xdg-open unchanged.
    const std::vector<std::string> argv{"xdg-open", std::string(url)};
    const Spawned child = spawn_along_path("xdg-open", argv, env, search_path, cwd);
    if (child.pid < 0) {
        return CommandReply::failure("Could not run xdg-open (" + os_error_text(child.error) +
                                     ") \u2014 install xdg-utils, or open " + std::string(url) +
                                     " yourself.");
    }
    // Whether the browser opened is not reported.
    reap_when_done(child.pid, executor);
    return CommandReply::success("null");
}

}  // namespace wm::gui
