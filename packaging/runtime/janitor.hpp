#pragma once

#include <string>

#include "daemon/base/unique_fd.hpp"

namespace wm::runtime {

// A small process of its own that removes a directory once this process has ended, whatever
// ended it (a SIGKILL included): it waits for the end of a pipe that only this process holds.
// Started before anything else is opened, it holds no mount and none of the caller's
// descriptors.
class Janitor {
  public:
    enum class Kind {
        mount_point,  // an empty directory, removed once its mount is detached
        tree,         // a directory and everything in it
    };

    // Starts watching `path`; on failure nothing watches it and the caller still cleans up.
    void start(const std::string& path, Kind kind);

  private:
    UniqueFd alive_;
};

}  // namespace wm::runtime
