// The head of the application image: mounts the filesystem appended to this file and runs the
// AppRun at its top, or extracts it. See usage below.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "extract.hpp"
#include "image_file.hpp"
#include "janitor.hpp"
#include "launch.hpp"
#include "private_dir.hpp"
#include "squash_mount.hpp"

namespace wm::runtime {
namespace {

// A first argument with this prefix belongs to the runtime: an unknown one is an error and is not
// passed to the program.
constexpr std::string_view kOptionPrefix = "--appimage-";
constexpr int kUsageError = 2;
constexpr int kFailure = 1;

void say(const std::string& message) {
    ::fprintf(stderr, "wrenmoore-appimage: %s\n", message.c_str());
}

void usage(const char* self) {
    ::printf(
        "Usage: %s [ARGS...]\n"
        "Runs Wrenmoore from this image file: its files are mounted read-only with FUSE while\n"
        "it runs, and every argument goes to the program.\n"
        "\n"
        "Options, as the first argument:\n"
        "  --appimage-extract [PATTERN]     write the files (those whose path inside matches the\n"
        "                                   shell PATTERN) into squashfs-root/ here\n"
        "  --appimage-extract-and-run ARGS  run from a private extracted copy, removed afterwards\n"
        "                                   (also when APPIMAGE_EXTRACT_AND_RUN=1); needs no FUSE\n"
        "  --appimage-mount                 mount the files, print where, and keep them mounted\n"
        "                                   until interrupted\n"
        "  --appimage-offset                print where the filesystem begins in this file\n"
        "  --appimage-help                  print this text\n",
        self);
}

// What the program is told: where the image and its files are, how it was called, from where.
void export_environment(const ImageFile& image, const std::string& appdir, const char* argv0) {
    char cwd[PATH_MAX];
    ::setenv("APPIMAGE", image.path.c_str(), 1);
    ::setenv("APPDIR", appdir.c_str(), 1);
    ::setenv("ARGV0", argv0, 1);
    // If the directory cannot be determined, OWD keeps whatever value it had.
    if (::getcwd(cwd, sizeof cwd)) ::setenv("OWD", cwd, 1);
}

// `args` holds only what is meant for the program. The child inherits this process's environment,
// so export_environment has to be called before this.
int run_apprun(const std::string& appdir, char** args, int count) {
    std::vector<std::string> argv{appdir + "/AppRun"};
    for (int i = 0; i < count; ++i)
        argv.emplace_back(args[i]);
    return run_and_wait(argv);
}

int fuse_unavailable(const ImageFile& image, const std::string& reason) {
    say("cannot mount the image with FUSE (" + reason +
        ").\n"
        "Install FUSE 3 (on Debian and Ubuntu: sudo apt install fuse3), or meanwhile run it "
        "without FUSE:\n  " +
        image.path + " --appimage-extract-and-run");
    return kFailure;
}

// Says why an extraction ended early; its status.
int extraction_failed(const ExtractOutcome& outcome) {
    if (outcome.signal) {
        say(std::string("extraction stopped by SIG") + ::sigabbrev_np(outcome.signal) +
            "; what it had written is removed");
        // The same form as for a program ended by a signal: SIGINT (2) gives 130.
        return 128 + outcome.signal;
    }
    say(outcome.error);
    return kFailure;
}

// Extracts into a private directory, runs the program from there and removes the copy, whether or
// not the extraction succeeded. The status is the program's own, or that of the failed extraction.
int run_extracted(const ImageFile& image, const char* argv0, char** args, int count) {
    Janitor janitor;
    std::string error;
    auto dir = make_private_dir("wrenmoore-extracted-", error);
    if (!dir) {
        say(error);
        return kFailure;
    }
    // Started before the first file is written, so that even a kill during extraction leaves no
    // copy behind. After a normal end the directory is already gone and the janitor finds nothing
    // to remove.
    janitor.start(dir->path, Janitor::Kind::tree);
    // Empty options: no pattern, so everything is written, and no listing that would mix with the
    // program's output.
    auto outcome = extract_into(image, dir->fd.get(), dir->path, {});
    int status;
    if (outcome.ok) {
        export_environment(image, dir->path, argv0);
        status = run_apprun(dir->path, args, count);
    } else {
        status = extraction_failed(outcome);
    }
    // Emptied through the open descriptor, then removed by its path. After an ordinary extraction
    // error this is what clears away the partial copy.
    remove_contents(dir->fd.get());
    ::rmdir(dir->path.c_str());
    return status;
}

// Mounts the files at a fresh directory; the janitor removes the directory should this
// process be killed.
bool mount_image(const ImageFile& image, SquashMount& mount, Janitor& janitor, std::string& dir,
                 int& status) {
    std::string error;
    // Opening the image and looking for FUSE come before the directory is made, so these failures
    // have nothing to clean up.
    if (!mount.open(image, error)) {
        say(error + "\nThe file may be incomplete or damaged: download it again.");
        status = kFailure;
        return false;
    }
    // An empty string means that nothing is missing; otherwise it is the reason shown to the user.
    if (auto missing = fuse_missing(); !missing.empty()) {
        status = fuse_unavailable(image, missing);
        return false;
    }
    auto made = make_private_dir("wrenmoore-mount-", error);
    if (!made) {
        say(error);
        status = kFailure;
        return false;
    }
    dir = made->path;
    // Has to precede the mount: a kill right after mounting is then covered, and the janitor's
    // fork happens before a thread serves the mount.
    janitor.start(dir, Janitor::Kind::mount_point);
    if (!mount.mount(dir, error)) {
        ::rmdir(dir.c_str());
        status = fuse_unavailable(image, error);
        return false;
    }
    return true;
}

int run_mounted(const ImageFile& image, const char* argv0, char** args, int count) {
    // A mount that could not be taken down again would stay behind with its directory.
    if (auto why = fuse_unmount_impossible(); !why.empty()) {
        say("running from an extracted copy: " + why);
        // The fallback is complete: it makes its own directory, exports it as APPDIR and cleans up
        // itself.
        return run_extracted(image, argv0, args, count);
    }
    SquashMount mount;
    Janitor janitor;
    std::string dir;
    int status = 0;
    // On failure mount_image has already told the user why, set `status` and removed any directory
    // it made.
    if (!mount_image(image, mount, janitor, dir, status)) return status;
    export_environment(image, dir, argv0);
    status = run_apprun(dir, args, count);
    // The order matters: rmdir fails with EBUSY while the filesystem is still mounted there.
    mount.unmount();
    ::rmdir(dir.c_str());
    return status;
}

int mount_until_stopped(const ImageFile& image) {
    // There is no fallback to an extracted copy here, because the mount itself is what was asked
    // for.
    if (auto why = fuse_unmount_impossible(); !why.empty()) {
        say("cannot mount the image: " + why);
        return kFailure;
    }
    SquashMount mount;
    Janitor janitor;
    std::string dir;
    int status = 0;
    if (!mount_image(image, mount, janitor, dir, status)) return status;
    ::printf("%s\n", dir.c_str());
    ::fflush(stdout);
    // The path was flushed above because stdout may be a pipe: a reader would otherwise wait for
    // it until this process ends.
    wait_for_stop_signal();
    mount.unmount();
    ::rmdir(dir.c_str());
    return 0;
}

int run(int argc, char** argv) {
    // First of all, because threads inherit the mask of the one that creates them, and because
    // extraction notices a stop only by finding a blocked signal pending.
    block_forwarded_signals();
    std::string error;
    auto image = open_own_image(error);
    if (!image) {
        say(error);
        return kFailure;
    }
    // Without arguments this is empty, fails the prefix test and leads to an ordinary run.
    std::string_view option = argc > 1 ? argv[1] : "";
    if (!option.starts_with(kOptionPrefix)) {
        const char* extract_and_run = ::getenv("APPIMAGE_EXTRACT_AND_RUN");
        // Only the exact value "1" counts; "true" or "yes" still mounts.
        if (extract_and_run && std::string_view(extract_and_run) == "1") {
            return run_extracted(*image, argv[0], argv + 1, argc - 1);
        }
        return run_mounted(*image, argv[0], argv + 1, argc - 1);
    }
    if (option == "--appimage-help") {
        usage(argv[0]);
        return 0;
    }
    if (option == "--appimage-offset") {
        ::printf("%llu\n", static_cast<unsigned long long>(image->payload_offset));
        return 0;
    }
    if (option == "--appimage-extract") {
        // `true` prints each path as it is written. Without a third argument the pattern is empty
        // and selects everything.
        ExtractOptions options{argc > 2 ? argv[2] : "", true};
        auto outcome = extract(*image, "squashfs-root", options);
        return outcome.ok ? 0 : extraction_failed(outcome);
    }
    if (option == "--appimage-extract-and-run") {
        // Skips the program name and the option, so "--appimage-extract-and-run a b" passes on "a"
        // and "b". The count cannot be negative, since the option itself is there.
        return run_extracted(*image, argv[0], argv + 2, argc - 2);
    }
    if (option == "--appimage-mount") return mount_until_stopped(*image);
    say("unknown option " + std::string(option) + " (--appimage-help lists the options)");
    return kUsageError;
}

}  // namespace
}  // namespace wm::runtime

int main(int argc, char** argv) {
    return wm::runtime::run(argc, argv);
}
