#pragma once

#include <string>

#include "image_file.hpp"

struct fuse_session;
struct sqfs_ll;

namespace wm::runtime {

// Why the image cannot be mounted with FUSE here (no /dev/fuse, no fusermount3), or empty.
std::string fuse_missing();

// The image's filesystem mounted read-only through FUSE and served by a thread of this process.
// The mount is made with auto_unmount, so fusermount3 takes it away once this process ends,
// however it ends: a SIGKILL leaves no mount behind.
class SquashMount {
  public:
    SquashMount() = default;
    SquashMount(const SquashMount&) = delete;
    SquashMount& operator=(const SquashMount&) = delete;
    ~SquashMount() { unmount(); }

    // Mounts the filesystem at `dir` and starts serving it; false with the reason in `error`.
    bool mount(const ImageFile& image, const std::string& dir, std::string& error);
    // Detaches the mount (lazily: a process that still holds a file keeps it until this process
    // ends). The serving thread is left to end with the process.
    void unmount();

  private:
    sqfs_ll* ll_ = nullptr;
    fuse_session* session_ = nullptr;
    std::string dir_;
};

}  // namespace wm::runtime
