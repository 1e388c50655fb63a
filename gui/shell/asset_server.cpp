/*
 * Serves the embedded assets over HTTP from one background thread, decompressing the file anew for
 * each request. start binds the port before the thread exists; ended_ is how that thread tells
 * wait_until_listening and stop that it has finished, whether it served or failed.
 */
#include "gui/shell/asset_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "gui/shell/assets.hpp"

namespace wm::gui {

AssetServer::AssetServer() : server_(std::make_unique<httplib::Server>()) {}

AssetServer::~AssetServer() {
    stop();
}

void AssetServer::start(uint16_t port) {
    // Restricts "localhost" to its IPv4 address.
    server_->set_address_family(AF_INET);
    server_->Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        const EmbeddedAsset* asset = find_asset(req.path);
        std::optional<std::string> body = asset ? decompress_asset(*asset) : std::nullopt;
        if (!body) {
            res.status = 404;
            res.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(std::move(*body), asset->content_type);
    });
    const bool bound = server_->bind_to_port("localhost", port);
    thread_ = std::thread([this, bound] {
        if (!bound || !server_->listen_after_bind())
            std::fprintf(stderr, "Unable to spawn server\n");
        ended_ = true;
    });
}

bool AssetServer::wait_until_listening() {
    // Gives up after 500 rounds of 10 ms, about five seconds, or as soon as the thread has ended.
    for (int i = 0; i < 500 && !ended_; ++i) {
        if (server_->is_running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void AssetServer::stop() {
    // Covers a server never started and a second stop, such as the destructor's after an explicit
    // one.
    if (!thread_.joinable()) return;
    // A stop that comes before the listening began would be lost: repeat it until it takes.
    while (!ended_) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
}

}  // namespace wm::gui
