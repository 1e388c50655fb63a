#pragma once

#include <string>

#include "image_file.hpp"

namespace wm::runtime {

struct ExtractOptions {
    std::string pattern;  // a shell pattern over the paths inside the image; empty: everything
    bool list = false;    // print each path written, below the destination's name
};

// Writes the image's files below `dest` (created when missing), with their modes; links as links.
// Nothing is written outside `dest`: every path is opened one component at a time without
// following links. False with the reason in `error`.
bool extract(const ImageFile& image, const std::string& dest, const ExtractOptions& options,
             std::string& error);

// Removes the tree at `path` without following links or crossing into other mounts.
void remove_tree(const std::string& path);

}  // namespace wm::runtime
