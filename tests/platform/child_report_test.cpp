// The test harness's child runner: a sanitizer report a child leaves on its
// standard error fails the test that ran it, whether the test waited for the
// child or only let it go.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

TEST(ChildReport, ASanitizerReportFailsTheTestThatRanTheChild) {
    // Waited for: the report was read by the wait.
    EXPECT_NONFATAL_FAILURE(
        {
            ChildProcess p;
            ASSERT_TRUE(p.start("/bin/sh", {"sh", "-c", "echo '==7==ERROR: AddressSanitizer: heap-use-after-free' >&2; exit 1"}));
            int status = -1;
            ASSERT_TRUE(p.wait(10000, &status));
        },
        "AddressSanitizer: heap-use-after-free");
    // Let go after it ended by itself: the report is read on the way out.
    EXPECT_NONFATAL_FAILURE(
        {
            ChildProcess p;
            ASSERT_TRUE(p.start("/bin/sh", {"sh", "-c", "echo 'a.cpp:3:9: runtime error: signed integer overflow' >&2"}));
            std::string line;
            p.read_line(&line, 10000);  // end of output: the child is gone
        },
        "runtime error: signed integer overflow");
}

TEST(ChildReport, OrdinaryOutputAndKilledChildrenPass) {
    {
        ChildProcess p;
        ASSERT_TRUE(p.start("/bin/sh", {"sh", "-c", "echo 'serve: an error of our own' >&2; exit 3"}));
        int status = -1;
        ASSERT_TRUE(p.wait(10000, &status));
        EXPECT_EQ(status, 3);
    }
    {
        ChildProcess p;  // still running when let go: killed, nothing to report
        ASSERT_TRUE(p.start("/bin/sh", {"sh", "-c", "sleep 30"}));
    }
}

}  // namespace
