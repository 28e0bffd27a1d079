// The test harness's child runner: a sanitizer report a child leaves on its
// standard error fails the test that ran it, whether the test waited for the
// child or only let it go.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>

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

// The launcher's node writes its standard error to a log file: a report
// there fails the test as well; the report is also counted, for programs
// that run nodes outside any test.
TEST(ChildReport, AReportInALauncherNodeLogFailsTheTest) {
    ScratchDir d("child_report");
    ASSERT_FALSE(d.path.empty());
    { std::ofstream(d.path + "/vantor-node-tbk.log") << "vantor-node: coin=tbk\n==9==ERROR: LeakSanitizer: detected memory leaks\n"; }
    { std::ofstream(d.path + "/vantor-node-doge.log") << "vantor-node: coin=doge\n"; }
    const int before = child_sanitizer_reports();
    EXPECT_NONFATAL_FAILURE(check_node_logs(d.path), "LeakSanitizer: detected memory leaks");
    EXPECT_EQ(child_sanitizer_reports(), before + 1);
    { std::ofstream(d.path + "/vantor-node-tbk.log") << "vantor-node: coin=tbk\n"; }
    check_node_logs(d.path);   // clean logs pass
    EXPECT_EQ(child_sanitizer_reports(), before + 1);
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
