#pragma once
// The loopback asset server: plain HTTP on localhost:{port}, answering the embedded front end's
// paths with the decompressed files. It runs on a thread of its own for the life of the process.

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

    // Starts listening on localhost:{port} on the server's thread. A failure to listen ends
    // that thread with "Unable to spawn server" on standard error; nothing else is told.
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
