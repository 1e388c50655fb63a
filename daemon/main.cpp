#include <cstdio>

#include "core/model.hpp"

int main() {
    std::printf("wrenmoored %s\n", wm::kVersion.data());
    return 0;
}
