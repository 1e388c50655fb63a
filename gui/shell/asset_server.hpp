#pragma once
// The loopback asset server: plain HTTP on localhost:{port}, answering the embedded front end's
// paths with the decompressed files and their content types, anything else with 404. Its socket
// is bound by start(), on the caller's thread, before the port is handed on to the window; it
// then serves on a thread of its own for the life of the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace wm::gui {

class AssetServer {
  public:
    AssetServer();
    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // Binds localhost:{port} and starts the server's thread. When the port cannot be bound the
    // thread writes "Unable to spawn server" to standard error and ends; nothing else is told.
    void start(uint16_t port);
    // Waits until the server listens or its thread has ended (for tests).
    bool wait_until_listening();
    void stop();

  private:
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace wm::gui
