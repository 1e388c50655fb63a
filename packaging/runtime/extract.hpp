#pragma once

#include <string>

#include "image_file.hpp"

namespace wm::runtime {

struct ExtractOptions {
    std::string pattern;  // a shell pattern over the paths inside the image; empty: everything
    bool list = false;    // print each path written, below the destination's name
};

struct ExtractOutcome {
    bool ok = false;
    int signal = 0;     // the SIGINT, SIGTERM or SIGHUP that stopped it, or 0
    std::string error;  // why it failed, for the user
};

// Writes the image's files below `dest` (created when missing), with their modes less setuid,
// setgid and the others' write bit; links as links. Nothing is written outside `dest`: every
// path is opened one component at a time without following links. Stopped by SIGINT, SIGTERM
// or SIGHUP (which the caller keeps blocked), it removes what it wrote.
ExtractOutcome extract(const ImageFile& image, const std::string& dest,
                       const ExtractOptions& options);
// The same below the open directory `root`, which is shown as `shown` in messages.
ExtractOutcome extract_into(const ImageFile& image, int root, const std::string& shown,
                            const ExtractOptions& options);

// Removes the tree at `path` without following links or crossing into other mounts.
void remove_tree(const std::string& path);
// Removes everything below the open directory `dir`, the same way.
void remove_contents(int dir);

}  // namespace wm::runtime
