#pragma once
// What the entry prepares before the toolkit starts: the version option, the web view's
// environment inside the application image and the DMA-BUF renderer switch under the NVIDIA
// driver. The decisions are functions over plain inputs; main() applies them while the process
// still has a single thread.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wm::gui {

// True when the first argument is exactly "-V" or "--version"; later arguments are ignored.
bool is_version_request(int argc, char** argv);

using EnvMap = std::map<std::string, std::string>;
using EnvChanges = std::vector<std::pair<std::string, std::string>>;
// Whether a path's status can be read, following links.
using PathCheck = std::function<bool(const std::string&)>;

// The variables to set, in order: WEBKIT_EXEC_PATH and WEBKIT_INJECTED_BUNDLE_PATH derived from
// APPDIR (when APPIMAGE and APPDIR are both present, each only when the image carries the files
// it names: the web process, the bundle's library), and WEBKIT_DISABLE_DMABUF_RENDERER=1 when
// an NVIDIA driver marker exists. A variable that is present is never changed.
EnvChanges webkit_environment_fixes(const EnvMap& env, const PathCheck& exists);

// The process environment as a map, and the real path check (stat).
EnvMap process_environment();
bool path_status_readable(const std::string& path);
// setenv for each change; only while the process has one thread.
void apply_environment(const EnvChanges& changes);

}  // namespace wm::gui
