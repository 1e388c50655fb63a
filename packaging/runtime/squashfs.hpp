#pragma once

// Debian's squashfuse and libfuse 3, whose C headers declare no C linkage of their own. The
// squashfuse configuration header sets the FUSE API version they were built against.
extern "C" {
#include <squashfuse/ll.h>
}
