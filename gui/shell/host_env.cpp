#include "gui/shell/host_env.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace wm::gui {

namespace fs = std::filesystem;

bool is_version_request(int argc, char** argv) {
    if (argc < 2) return false;
    return std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0;
}

EnvChanges webkit_environment_fixes(const EnvMap& env, const PathCheck& exists) {
    EnvChanges changes;
    auto present = [&env](const char* name) { return env.contains(name); };

    const auto appdir = env.find("APPDIR");
    if (present("APPIMAGE") && appdir != env.end()) {
        // Only an image that carries WebKit's helpers and bundle (with the WebKitGTK they belong
        // to) points WebKit at them: those of another WebKit build could only break the host's.
        const fs::path webview_dir =
            fs::path(appdir->second) / "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
        const fs::path bundle_dir = webview_dir / "injected-bundle";
        if (!present("WEBKIT_EXEC_PATH") && exists(webview_dir / "WebKitWebProcess"))
            changes.emplace_back("WEBKIT_EXEC_PATH", webview_dir);
        // Always derived from APPDIR, whatever WEBKIT_EXEC_PATH already held.
        if (!present("WEBKIT_INJECTED_BUNDLE_PATH") &&
            exists(bundle_dir / "libwebkit2gtkinjectedbundle.so"))
            changes.emplace_back("WEBKIT_INJECTED_BUNDLE_PATH", bundle_dir);
    }

    const bool nvidia = exists("/proc/driver/nvidia/version") || exists("/sys/module/nvidia");
    if (nvidia && !present("WEBKIT_DISABLE_DMABUF_RENDERER"))
        changes.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    return changes;
}

EnvMap process_environment() {
    EnvMap env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        // The first occurrence is the one getenv sees.
        env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return env;
}

bool path_status_readable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void apply_environment(const EnvChanges& changes) {
    for (const auto& [name, value] : changes)
        ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace wm::gui
