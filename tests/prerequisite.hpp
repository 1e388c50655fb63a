#pragma once
// A test that cannot run on this machine (no root, no namespaces): skipped when run by hand, a
// failure under scripts/test (WM_TEST_NO_SKIP=1), so that a run never passes with tests left out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace wm::test {

inline bool missing_prerequisite_fails() {
    const char* value = std::getenv("WM_TEST_NO_SKIP");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace wm::test

// Ends the current test, which returns void, unless `condition` holds; `reason` says what it needs.
#define WM_REQUIRE(condition, reason)                                                    \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            if (::wm::test::missing_prerequisite_fails())                                \
                FAIL() << (reason)                                                       \
                       << " — failed (under scripts/test a missing prerequisite fails)"; \
            else                                                                         \
                GTEST_SKIP() << (reason);                                                \
        }                                                                                \
    } while (false)
