#pragma once
// What the entry prepares before the toolkit starts: the web view's environment inside the
// application image, the DMA-BUF renderer switch under the NVIDIA driver, and the port of the
// loopback asset server. All of it runs while the process has a single thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wm::gui {

// True when the first argument asks for the version line.
bool is_version_request(int argc, char** argv);

// Sets WEBKIT_EXEC_PATH and WEBKIT_INJECTED_BUNDLE_PATH from APPDIR when APPIMAGE and APPDIR
// are both present and the variable is not.
void prepare_appimage_environment();

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when one of the marker paths exists and the variable is
// not present. The markers are parameters for tests.
void prepare_nvidia_workaround(std::string_view proc_marker = "/proc/driver/nvidia/version",
                               std::string_view module_marker = "/sys/module/nvidia");

// Whether `port` can be bound on the loopback address for both TCP and UDP right now.
bool port_is_free(uint16_t port);

// A port that is free now: up to ten random ones from 15000 to 24999, then up to ten that the
// system assigns for TCP and that are free for UDP too.
std::optional<uint16_t> pick_free_port();

}  // namespace wm::gui
