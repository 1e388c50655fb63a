#pragma once
// The shell's own command bodies (the service installer and the release check) without any
// toolkit, so that the window and the command-line driver run the same code.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "gui/commands/client.hpp"
#include "gui/commands/shell_actions.hpp"
#include "gui/commands/update_store.hpp"

namespace wm::gui {

class ServiceActions : public ShellActions {
  public:
    ServiceActions(asio::any_io_executor executor, asio::thread_pool& blocking_pool, Store& store,
                   std::string socket_path = std::string(kDaemonSocketPath),
                   std::optional<std::chrono::milliseconds> request_deadline = {});

    CommandReply install_service() override;
    CommandReply uninstall_service() override;
    CommandReply check_for_update() override;
    void start_update_check_once() override;

  private:
    asio::any_io_executor executor_;
    asio::thread_pool& blocking_pool_;
    Store& store_;
    std::string socket_path_;
    std::optional<std::chrono::milliseconds> request_deadline_;
};

}  // namespace wm::gui
