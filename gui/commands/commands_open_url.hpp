#pragma once
// "open_url": a link on the maker's site opened with xdg-open, which runs with the application
// image's own variables removed from its environment and is reaped by a thread of its own.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/commands/shell_actions.hpp"
#include "gui/commands/site.hpp"

namespace wm::gui {

inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// The refusal text when `url` may not be opened: longer than 2048 bytes, a byte outside 33 to
// 126, or not beginning with https://{site}/ or https://www.{site}/.
std::optional<std::string> refuse_url(std::string_view url, std::string_view site = kMakerSite);

// APPDIR without its trailing slashes (at least one character kept), when both APPIMAGE and
// APPDIR are set. Null pointers stand for unset variables.
std::optional<std::string> image_directory(const char* appimage, const char* appdir);

// The child's environment inside an application image: the image's own variables removed,
// search-path lists cleaned of the image's directories, PATH defaulted when none is left.
// Entries are "NAME=VALUE", in the order given.
std::vector<std::string> image_child_environment(const std::vector<std::string>& environment,
                                                 std::string_view image_dir);

// OWD when it names an existing directory, else HOME when it does, else "/".
std::string image_child_directory(const char* owd, const char* home);

// Starts a thread that runs `work`; throws (std::system_error) when none can be started.
using ThreadStarter = void (*)(std::function<void()> work);
void start_detached_thread(std::function<void()> work);

// Reaps the child `pid` once it has exited, on a thread of its own. When no thread can be
// started, the runtime (`executor`) looks for the child's end every 250 ms instead, holding no
// thread meanwhile.
void reap_when_done(pid_t pid, const asio::any_io_executor& executor,
                    ThreadStarter start_thread = start_detached_thread);

// The command's body: checks, prepares and starts xdg-open; null on start, else the message.
CommandReply open_url(std::string_view url, const asio::any_io_executor& executor);

}  // namespace wm::gui
