#pragma once

#include <string>

#include "image_file.hpp"

struct fuse_session;
struct sqfs_ll;

namespace wm::runtime {

// Why the image cannot be mounted with FUSE here (no /dev/fuse, no fusermount3), or empty.
std::string fuse_missing();

// The image's filesystem mounted read-only through FUSE and served by a thread of this process,
// so the FUSE connection ends with the process however it ends. The mount's entry is detached
// by unmount(), or by the janitor when the process was killed (auto_unmount asks fusermount3
// for the same, but it leaves a user's mount in place: see janitor.cpp).
class SquashMount {
  public:
    SquashMount() = default;
    SquashMount(const SquashMount&) = delete;
    SquashMount& operator=(const SquashMount&) = delete;
    ~SquashMount() { unmount(); }

    // Reads the image's filesystem; false with the reason in `error` (a damaged file).
    bool open(const ImageFile& image, std::string& error);
    // Mounts the opened filesystem at `dir` and starts serving it; false with the reason in
    // `error` (FUSE refused).
    bool mount(const std::string& dir, std::string& error);
    // Detaches the mount (lazily: a process that still holds a file keeps it until this process
    // ends). The serving thread is left to end with the process.
    void unmount();

  private:
    sqfs_ll* ll_ = nullptr;
    fuse_session* session_ = nullptr;
};

}  // namespace wm::runtime
