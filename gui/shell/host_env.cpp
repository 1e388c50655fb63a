#include "gui/shell/host_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace wm::gui {

namespace fs = std::filesystem;

bool is_version_request(int argc, char** argv) {
    if (argc < 2) return false;
    return std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0;
}

namespace {

bool present(const char* name) {
    return std::getenv(name) != nullptr;
}

bool exists(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0;
}

// A socket bound to 127.0.0.1:{port}; -1 when it cannot be bound. `port` 0 lets the system pick.
int bind_loopback(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool free_for(int type, uint16_t port) {
    int fd = bind_loopback(type, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

void prepare_appimage_environment() {
    if (!present("APPIMAGE")) return;
    const char* appdir = std::getenv("APPDIR");
    if (!appdir) return;
    const fs::path webview_dir = fs::path(appdir) / "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
    if (!present("WEBKIT_EXEC_PATH")) ::setenv("WEBKIT_EXEC_PATH", webview_dir.c_str(), 1);
    if (!present("WEBKIT_INJECTED_BUNDLE_PATH"))
        ::setenv("WEBKIT_INJECTED_BUNDLE_PATH", (webview_dir / "injected-bundle").c_str(), 1);
}

void prepare_nvidia_workaround(std::string_view proc_marker, std::string_view module_marker) {
    if (!(exists(proc_marker) || exists(module_marker))) return;
    if (!present("WEBKIT_DISABLE_DMABUF_RENDERER"))
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

bool port_is_free(uint16_t port) {
    return port != 0 && free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port);
}

std::optional<uint16_t> pick_free_port() {
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<int> range(15000, 24999);
    for (int i = 0; i < 10; ++i) {
        auto port = static_cast<uint16_t>(range(gen));
        if (port_is_free(port)) return port;
    }
    for (int i = 0; i < 10; ++i) {
        int fd = bind_loopback(SOCK_STREAM, 0);
        if (fd < 0) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        ::close(fd);
        if (!named) continue;
        uint16_t port = ntohs(addr.sin_port);
        if (free_for(SOCK_DGRAM, port)) return port;
    }
    return std::nullopt;
}

}  // namespace wm::gui
