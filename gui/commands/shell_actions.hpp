#pragma once
// What the command layer asks of the GUI shell: the commands whose bodies belong to the shell
// (the service installer and the release check). The shell implements this interface; the
// command layer's tests use a fake.

#include <string>

namespace wm::gui {

// A command's outcome: its result as compact JSON, or the message the page shows.
struct CommandReply {
    bool ok = false;
    std::string text;  // JSON when ok, else the message

    static CommandReply success(std::string json) { return {true, std::move(json)}; }
    static CommandReply failure(std::string message) { return {false, std::move(message)}; }
};

class ShellActions {
  public:
    virtual ~ShellActions() = default;

    // The bodies of "install_service", "uninstall_service" and "check_for_update". They block
    // (pkexec, the release fetch) and are called off the user-interface thread.
    virtual CommandReply install_service() = 0;
    virtual CommandReply uninstall_service() = 0;
    virtual CommandReply check_for_update() = 0;

    // Starts the one-shot automatic release check (it waits 3 seconds first) without waiting
    // for it; called by "acknowledge_update_check".
    virtual void start_update_check_once() = 0;
};

}  // namespace wm::gui
