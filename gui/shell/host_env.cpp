#include "gui/shell/host_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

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
        const fs::path webview_dir =
            fs::path(appdir->second) / "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
        if (!present("WEBKIT_EXEC_PATH")) changes.emplace_back("WEBKIT_EXEC_PATH", webview_dir);
        // Always derived from APPDIR, whatever WEBKIT_EXEC_PATH already held.
        if (!present("WEBKIT_INJECTED_BUNDLE_PATH"))
            changes.emplace_back("WEBKIT_INJECTED_BUNDLE_PATH", webview_dir / "injected-bundle");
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

std::optional<uint16_t> pick_port(const PortChecks& checks) {
    for (int i = 0; i < 10; ++i) {
        const uint16_t port = checks.random_port();
        if (checks.free_for_tcp_and_udp(port)) return port;
    }
    for (int i = 0; i < 10; ++i) {
        const std::optional<uint16_t> port = checks.system_tcp_port();
        if (port && checks.free_for_udp(*port)) return port;
    }
    return std::nullopt;
}

namespace {

// A socket bound to 127.0.0.1:{port} (0: the system picks), closed on scope exit.
class LoopbackSocket {
  public:
    LoopbackSocket(int type, uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool bound() const { return fd_ >= 0; }
    std::optional<uint16_t> port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (!bound() || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return std::nullopt;
        return ntohs(addr.sin_port);
    }

  private:
    int fd_;
};

bool free_for(int type, uint16_t port) {
    return port != 0 && LoopbackSocket(type, port).bound();
}

}  // namespace

PortChecks loopback_port_checks() {
    auto gen = std::make_shared<std::mt19937>(std::random_device{}());
    return PortChecks{
        [gen] {
            return static_cast<uint16_t>(std::uniform_int_distribution<int>(15000, 24999)(*gen));
        },
        [](uint16_t port) { return free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port); },
        []() -> std::optional<uint16_t> { return LoopbackSocket(SOCK_STREAM, 0).port(); },
        [](uint16_t port) { return free_for(SOCK_DGRAM, port); },
    };
}

}  // namespace wm::gui
