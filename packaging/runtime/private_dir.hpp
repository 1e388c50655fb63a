#pragma once

#include <optional>
#include <string>

#include "daemon/base/unique_fd.hpp"

namespace wm::runtime {

// A fresh directory of this user's alone (mode 0700), opened, in a parent that no other user can
// rename it out of: every directory on the way to it belongs to this user or root and is
// writable by no one else unless it has the sticky bit. $TMPDIR (or /tmp) when it is such a
// place, else $XDG_RUNTIME_DIR.
struct PrivateDir {
    std::string path;
    UniqueFd fd;
};

// nullopt with the reason, for the user, in `error`.
std::optional<PrivateDir> make_private_dir(const std::string& prefix, std::string& error);

}  // namespace wm::runtime
