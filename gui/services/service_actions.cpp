/*
 * Carries out the shell's requests to install or remove the service and to look for a newer
 * release, turning installer messages and exceptions into command replies. Installing goes
 * straight to the image's payload, while removal first asks the running service for its status and
 * stops when there is no usable answer or the status forbids it. Both block the calling thread;
 * the background update check is instead spawned on the executor and returns at once.
 */
#include "gui/services/service_actions.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gui/commands/commands_runtime.hpp"
#include "gui/commands/render.hpp"
#include "gui/services/installer.hpp"
#include "gui/services/update_check.hpp"

namespace wm::gui {

ServiceActions::ServiceActions(asio::any_io_executor executor, asio::thread_pool& blocking_pool,
                               Store& store, std::string socket_path,
                               std::optional<std::chrono::milliseconds> request_deadline)
    : executor_(std::move(executor)),
      blocking_pool_(blocking_pool),
      store_(store),
      socket_path_(std::move(socket_path)),
      request_deadline_(request_deadline) {}

namespace {

// Finds the image's payload and runs the installer; the command's reply.
CommandReply run_installer(InstallAction action, const std::string& target_user) {
    ResourceDir dir = locate_resource_dir();
    if (!dir.path) return CommandReply::failure("cannot locate bundled resources: " + dir.error);
    auto message = run_installer_blocking(*dir.path, action, target_user);
    // A message means failure and its absence success, which carries the literal text null as its
    // result.
    return message ? CommandReply::failure(*message) : CommandReply::success("null");
}

}  // namespace

CommandReply ServiceActions::install_service() {
    try {
        return run_installer(InstallAction::Install, install_target_user());
    } catch (const std::exception& e) {
        return CommandReply::failure(std::string("failed to launch installer: ") + e.what());
    }
}

CommandReply ServiceActions::uninstall_service() {
    try {
        // The answer is narrowed step by step: none at all, an error, a reply of another type,
        // then a status that may still refuse. The installer is reached only past all four.
        RequestResult result =
            request_blocking(executor_, request::GetStatus{}, socket_path_, request_deadline_);
        if (!result.ok()) return CommandReply::failure(uninstall_unreachable_message(result.error));
        const Response& reply = *result.response;
        if (const auto* error = std::get_if<response::Error>(&reply))
            return CommandReply::failure(error->message);
        const auto* status = std::get_if<response::Status>(&reply);
        if (!status) return CommandReply::failure(unexpected_response_text(reply));
        if (auto refusal = uninstall_refusal(*status)) return CommandReply::failure(*refusal);
        return run_installer(InstallAction::Uninstall, "");
    } catch (const std::exception& e) {
        return CommandReply::failure(std::string("failed to launch installer: ") + e.what());
    }
}

CommandReply ServiceActions::check_for_update() {
    return check_for_update_blocking(store_);
}

void ServiceActions::start_update_check_once() {
    // The detached coroutine keeps references to the pool and the store, so both must outlive it,
    // even if this object is gone.
    asio::co_spawn(executor_, update_check_once(blocking_pool_, store_), asio::detached);
}

}  // namespace wm::gui
