// Skipping a test that cannot run here. A test that lacks what any machine
// may lack (root, say) skips with GTEST_SKIP and its reason. One that lacks
// something the CI machine has (a tool its set-up installs, io_uring, a
// logind it can start) uses SKIP_UNLESS_CI: under CI=true, as .ci/run runs,
// that is a failure with the reason, so that CI does not pass without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace pelmo_test {

inline bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace pelmo_test

#define SKIP_UNLESS_CI(reason)                                                          \
    do {                                                                                \
        if (pelmo_test::UnderCi()) FAIL() << (reason) << " (CI=true: CI can run this)"; \
        GTEST_SKIP() << (reason);                                                       \
    } while (0)
