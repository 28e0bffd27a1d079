// Skips for what this machine lacks: root, network namespaces, Chromium,
// nginx or another program. A developer's machine may lack them and the test
// says so as a skip; a run that must cover everything sets
// VANTOR_REQUIRE_ALL=1, which turns each of these skips into a failure, so it
// cannot pass without the browser and real-origin tests having run.
//
// Skips for a missing CPU feature stay GTEST_SKIP: no installation mends
// them.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

// True when VANTOR_REQUIRE_ALL is set to anything but "" or "0".
inline bool vantor_require_all() {
    const char* v = std::getenv("VANTOR_REQUIRE_ALL");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// Ends the running test (or its SetUp) as skipped, or as failed when
// everything is required. `reason` may stream several pieces: a << b.
#define SKIP_OR_FAIL(reason)                                                   \
    do {                                                                       \
        if (vantor_require_all())                                              \
            GTEST_FAIL() << "VANTOR_REQUIRE_ALL=1 and cannot run: " << reason; \
        else                                                                   \
            GTEST_SKIP() << reason;                                            \
    } while (0)
