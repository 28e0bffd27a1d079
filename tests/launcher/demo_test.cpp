// The network steps of `make demo`, without the printing: the nodes follow
// the forged chain with its claims and trade, answer the owners' records,
// the passthrough node answers the JSON interface, and the launcher shows
// the pinned site and the refusal page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/demo_net.h"
#include "support/process.h"
#include "support/require.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(Demo, NetworkStepsRunToTheEnd) {
    for (const char* tool : {"dig", "curl", "chromium", "certutil"})
        if (find_program(tool).empty()) SKIP_OR_FAIL(tool << " not installed");
    ScratchDir work("demo_test");
    ASSERT_FALSE(work.path.empty());
    const std::string shots = std::string(VANTOR_BIN_DIR) + "/artifacts";
    std::filesystem::create_directories(shots);
    DemoNet net(VANTOR_BIN_DIR, work.path, shots, nullptr);
    ASSERT_EQ(net.make_chain(), "");
    std::string skip;
    ASSERT_EQ(net.start_origins(&skip), "");
    if (!skip.empty()) SKIP_OR_FAIL(skip);
    ASSERT_EQ(net.start_nodes(), "");
    ASSERT_EQ(net.publish(), "");

    EXPECT_EQ(net.check_digs(net.dig_everywhere()), "");
    EXPECT_EQ(net.check_json(net.json_interface()), "");
    EXPECT_EQ(net.check_refusal(net.refusal_through_front_door()), "");

    std::string dom;
    const DemoCommand shop = net.screenshot("https://shop.tobr/", shots + "/demo-shop.png", &dom);
    EXPECT_EQ(shop.status, 0) << shop.out;
    EXPECT_TRUE(contains(dom, NETNS_ORIGIN_PAGE)) << dom.substr(0, 2000);
    const DemoCommand bad = net.screenshot("https://bad.shop.tobr/", shots + "/demo-refusal.png", &dom);
    EXPECT_EQ(bad.status, 0) << bad.out;
    EXPECT_TRUE(contains(dom, "Origin key does not match its published pin")) << dom.substr(0, 2000);
}

}  // namespace
