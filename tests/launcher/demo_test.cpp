// The network steps of `make demo`, without the printing: the nodes follow
// the forged chain with its claims and trade, answer the owners' records,
// the passthrough node answers the JSON interface, and the launcher shows
// the pinned site and the refusal page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/demo_net.h"
#include "support/forge.h"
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

    // Four questions at each of the three nodes, in that order.
    const std::vector<DemoCommand> digs = net.dig_everywhere();
    ASSERT_EQ(digs.size(), 12u);
    for (size_t i = 0; i < digs.size(); i++) {
        const bool passthrough = i >= 8;
        SCOPED_TRACE(digs[i].line);
        EXPECT_EQ(digs[i].status, 0) << digs[i].out;
        switch (i % 4) {
            case 0:
                EXPECT_TRUE(contains(digs[i].out, passthrough ? "IN\tA\t" + net.good().origin_addr : "IN\tA\t127.0.0.1"))
                    << digs[i].out;
                break;
            case 1: EXPECT_TRUE(contains(digs[i].out, "IN\tTLSA\t3 1 1 ")) << digs[i].out; break;
            case 2:
                EXPECT_TRUE(contains(digs[i].out, passthrough ? "IN\tA\t" + net.other().origin_addr : "IN\tA\t127.0.0.1"))
                    << digs[i].out;
                break;
            case 3: EXPECT_TRUE(contains(digs[i].out, "\"cafe is carol's now\"")) << digs[i].out; break;
        }
    }

    const std::vector<DemoCommand> api = net.json_interface();
    ASSERT_EQ(api.size(), 4u);
    EXPECT_TRUE(contains(api[0].out, "\"status\":\"ok\"")) << api[0].out;
    EXPECT_TRUE(contains(api[0].out, "\"addr\":\"" + net.good().origin_addr + "\"")) << api[0].out;
    EXPECT_TRUE(contains(api[0].out, "\"data\":\"" + net.good().spki_hex + "\"")) << api[0].out;
    // The trade moved cafe to carol (forge key 3) and deli to bob (key 2).
    auto owner = [](int key) {
        const Hash160 h = forge_key(key).hash;
        return "\"owner\":\"" + forge_to_hex(ForgeBytes(h.begin(), h.end())) + "\"";
    };
    EXPECT_TRUE(contains(api[1].out, owner(3))) << api[1].out;
    EXPECT_TRUE(contains(api[2].out, owner(2))) << api[2].out;
    EXPECT_TRUE(contains(api[3].out, "\"count\":3")) << api[3].out;

    const DemoCommand refusal = net.refusal_through_front_door();
    EXPECT_TRUE(contains(refusal.out, "502 Origin key does not match its published pin")) << refusal.out.substr(0, 2000);

    std::string dom;
    const DemoCommand shop = net.screenshot("https://shop.tobr/", shots + "/demo-shop.png", &dom);
    EXPECT_EQ(shop.status, 0) << shop.out;
    EXPECT_TRUE(contains(dom, NETNS_ORIGIN_PAGE)) << dom.substr(0, 2000);
    const DemoCommand bad = net.screenshot("https://bad.shop.tobr/", shots + "/demo-refusal.png", &dom);
    EXPECT_EQ(bad.status, 0) << bad.out;
    EXPECT_TRUE(contains(dom, "Origin key does not match its published pin")) << dom.substr(0, 2000);
}

}  // namespace
