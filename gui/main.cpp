/*
 * Prints the version when the first argument asks for it; otherwise writes a notice to stderr and
 * returns 1.
 */
#include <cstdio>
#include <cstring>

#include "core/model.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("wrenmoore-gui %s\n", wm::kVersion.data());
        return 0;
    }
    std::fprintf(stderr, "wrenmoore-gui: the desktop application is not built yet\n");
    return 1;
}
