#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "image_file.hpp"

struct fuse_session;
struct sqfs_ll;

namespace wm::runtime {

// Why the image cannot be mounted with FUSE here (no /dev/fuse, no fusermount3), or empty.
std::string fuse_missing();

// Why a mount made here could not be taken down again, or empty: fusermount3 unmounts a user's
// mount only after finding it in /etc/mtab, which a root without systemd may lack.
std::string fuse_unmount_impossible();

// Detaches the mount at `path` lazily: root through the kernel, a user through fusermount3.
void detach_mount(const std::string& path);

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
    // Ends the session (the serving thread is stopped and joined, then the device closed) and
    // detaches the mount: root through the kernel, a user through fusermount3. A process that
    // still holds one of its files gets an error from then on.
    void unmount();

  private:
    void stop_serving();

    sqfs_ll* ll_ = nullptr;
    fuse_session* session_ = nullptr;
    std::string dir_;
    std::thread server_;
    std::atomic<bool> served_{false};
};

}  // namespace wm::runtime
