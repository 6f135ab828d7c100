// Routes of the WAN links and the static routes, in the kernel's routing
// table of the device sandbox (real ip route), the static routes read from
// the StaticRoute table of the private MariaDB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devbox.h"
#include "rule_tables.h"
#include "testdb.h"
#include "wan_config.h"
#include "wan_link.h"
#include "wan_support.h"

using wan::has_route;
using wan::sh;

namespace {

// Only the logs are reset between tests. Addresses, interfaces and routes that a test adds stay in
// the kernel, and this fixture does not undo them.
class WanRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    devbox::clear_logs();
  }
};

// The routes that carry exactly `metric`.
std::vector<std::string> routes_of_metric(int metric) {
  std::vector<std::string> found;
  std::string tag = " metric " + std::to_string(metric);
  for (const std::string &r : wan::routes()) {
    size_t at = r.find(tag);
    if (at == std::string::npos) continue;
    // Finding the tag is not enough, since " metric 11" is also the start of " metric 110". The
    // match counts only if the line ends there or a space follows, as in "metric 11 linkdown".
    size_t end = at + tag.size();
    if (end == r.size() || r[end] == ' ') found.push_back(r);
  }
  return found;
}

}  // namespace

TEST_F(WanRoutesTest, EachLinkKindGetsItsRoutesAtItsMetric) {
  // WAN 2 (eth4) as an Ethernet link; WAN 3's PPP session on ppp0 (a veth
  // standing in for the ppp interface, its peer address as on a PPP link).
  sh("ip addr add 10.0.0.5/24 dev eth4");
  sh("ip link add ppp0 type veth peer name pppeer netns host3 && ip link set ppp0 up &&"
     " ip -n host3 link set pppeer up && ip addr add 100.64.0.2 peer 100.64.0.1 dev ppp0");
  const struct {
    WanRouteKind kind;
    // The physical port and the interface that carries the traffic. They are the same for an
    // Ethernet link, while for PPP the port is eth3 and the routes must name ppp0.
    const char *ifname, *ppp_ifname;
    int n;
    const char *addr, *netmask, *gateway;
    std::vector<std::string> routes;
  } cases[] = {
      {WAN_ROUTE_DHCP,
       "eth4",
       "eth4",
       2,
       "10.0.0.5",
       "255.255.255.0",
       "10.0.0.1",
       {"default via 10.0.0.1 dev eth4 proto static src 10.0.0.5 metric 12",
        "10.0.0.0/24 dev eth4 proto static scope link metric 12",
        "10.0.0.1 dev eth4 proto static scope link src 10.0.0.5 metric 12"}},
      {WAN_ROUTE_PPP,
       "eth3",
       "ppp0",
       3,
       "100.64.0.2",
       "255.255.255.255",
       "100.64.0.1",
       {"default via 100.64.0.1 dev ppp0 proto static src 100.64.0.2 metric 13"}},
  };
  for (const auto &c : cases) {
    // Twice: the second run replaces the first run's routes.
    for (int round = 0; round < 2; round++)
      apply_wan_routes(c.kind, c.ifname, c.ppp_ifname, c.n, c.addr, c.netmask, c.gateway);
    // The whole list is compared, so a route left over from the first round or present twice fails
    // as well.
    EXPECT_EQ(routes_of_metric(c.n + 10), c.routes) << "WAN " << c.n;
  }
  // Both rounds are in the log: three commands twice for WAN 2 and one twice for WAN 3, eight in
  // all. The network route is added before the default route that goes through a gateway in that
  // network.
  EXPECT_EQ(
      devbox::shell_lines_starting("ip route add"),
      (std::vector<std::string>{
          "ip route add 10.0.0.0/24 dev eth4  proto static  scope link  metric 12",
          "ip route add default via 10.0.0.1 dev eth4 proto static src 10.0.0.5 metric 12",
          "ip route add 10.0.0.1 dev eth4  proto static  scope link  src 10.0.0.5 metric 12",
          "ip route add 10.0.0.0/24 dev eth4  proto static  scope link  metric 12",
          "ip route add default via 10.0.0.1 dev eth4 proto static src 10.0.0.5 metric 12",
          "ip route add 10.0.0.1 dev eth4  proto static  scope link  src 10.0.0.5 metric 12",
          "ip route add default via 100.64.0.1 dev ppp0 proto static src 100.64.0.2 metric 13",
          "ip route add default via 100.64.0.1 dev ppp0 proto static src 100.64.0.2 metric 13",
      }));
}

// Old routes are found by metric, whatever their port: the one on eth3 goes although the link is
// on eth1. Metrics 110 and 119 begin with the same digits as 11 and must stay.
TEST_F(WanRoutesTest, OldRoutesOfExactlyTheLinksMetricGoIncludingLinkdownOnes) {
  sh("ip addr add 10.0.1.5/24 dev eth1");
  // eth3 without carrier: its routes are printed with "linkdown".
  sh("ip addr add 10.3.0.1/24 dev eth3 && ip -n host3 link set peer3 down");
  sh("ip route add 10.7.0.0/16 via 10.0.1.1 dev eth1 metric 11");
  sh("ip route add 10.8.0.0/16 via 10.0.1.1 dev eth1 metric 110");
  sh("ip route add 10.9.0.0/16 via 10.0.1.1 dev eth1 metric 119");
  sh("ip route add 10.6.0.0/16 dev eth3 metric 11");
  // Makes sure the setup worked. Without "linkdown" in the printed route the test would not cover
  // that form at all.
  ASSERT_TRUE(has_route("10.6.0.0/16 dev eth3 scope link metric 11 linkdown"));

  apply_wan_routes(WAN_ROUTE_DHCP, "eth1", "eth1", 1, "10.0.1.5", "255.255.255.0", "10.0.1.1");

  EXPECT_EQ(routes_of_metric(11),
            (std::vector<std::string>{
                "default via 10.0.1.1 dev eth1 proto static src 10.0.1.5 metric 11",
                "10.0.1.0/24 dev eth1 proto static scope link metric 11",
                "10.0.1.1 dev eth1 proto static scope link src 10.0.1.5 metric 11"}));
  EXPECT_TRUE(has_route("10.8.0.0/16 via 10.0.1.1 dev eth1 metric 110"));
  EXPECT_TRUE(has_route("10.9.0.0/16 via 10.0.1.1 dev eth1 metric 119"));
  // The order is that of the printed table, 10.6 before 10.7, not the order of adding. The delete
  // commands carry neither "linkdown" nor the gateway; network, device and metric are enough to
  // name the route.
  EXPECT_EQ(devbox::shell_lines_starting("ip route del"),
            (std::vector<std::string>{"ip route del 10.6.0.0/16 dev eth3 metric 11",
                                      "ip route del 10.7.0.0/16 dev eth1 metric 11"}));
}

// Each row has one kind of bad value: extra text after a name or an address, an octet of 256, an
// empty mask, a null interface name. The values end up in shell commands, so they have to be
// checked before the first command is built.
TEST_F(WanRoutesTest, ValuesOfTheWrongFormRunNothing) {
  const struct {
    WanRouteKind kind;
    const char *ifname, *ppp_ifname, *addr, *netmask, *gateway;
  } cases[] = {
      {WAN_ROUTE_DHCP, "eth1;reboot", "eth1", "10.0.1.5", "255.255.255.0", "10.0.1.1"},
      {WAN_ROUTE_DHCP, "eth1", "eth1", "10.0.1.5", "255.255.255.0", "10.0.1.1 metric 1"},
      {WAN_ROUTE_DHCP, "eth1", "eth1", "10.0.1.256", "255.255.255.0", "10.0.1.1"},
      {WAN_ROUTE_DHCP, "eth1", "eth1", "10.0.1.5", "", "10.0.1.1"},
      {WAN_ROUTE_PPP, "eth1", "ppp0 x", "10.0.1.5", "255.255.255.255", "10.0.1.1"},
      {WAN_ROUTE_DHCP, nullptr, nullptr, "10.0.1.5", "255.255.255.0", "10.0.1.1"},
  };
  for (const auto &c : cases)
    apply_wan_routes(c.kind, c.ifname, c.ppp_ifname, 1, c.addr, c.netmask, c.gateway);
  // Looks at all shell lines, not just the added routes. Old routes may not be deleted either when
  // the new ones cannot be set.
  EXPECT_TRUE(devbox::shell_lines().empty());
}

// ---- Static routes

class StaticRoutesTest : public WanRoutesTest {
 protected:
  void SetUp() override {
    WanRoutesTest::SetUp();
    // A skip in the base SetUp returns from that function only. Without this check the derived one
    // would go on and load the table with no sandbox present.
    if (IsSkipped()) return;
    ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", {"StaticRoute"}))
        << testdb::last_error();
  }
};

// A row is applied if it is enabled, its values are well formed and its WAN is up. WAN number 0
// stands for the LAN and br0. The first call handles the event of one WAN, the second the command
// for all of them.
TEST_F(StaticRoutesTest, RowsOfTheLanAndOfWansThatAreUp) {
  // LAN br0, WAN 1 up on eth1, WAN 2 up on eth4, WAN 3 not up.
  sh("ip link add br0 type bridge && ip link set eth0 master br0 && ip link set br0 up &&"
     " ip addr add 192.168.1.1/24 dev br0");
  sh("ip addr add 10.0.1.2/24 dev eth1 && ip addr add 10.0.2.2/24 dev eth4");
  // The name file supplies the interface of a WAN that is up. WAN 3 gets none, which is what keeps
  // row 4 out.
  ASSERT_TRUE(devbox::write_file("/var/wan1_name", "WAN1_TYPE=1\nWAN1_IFNAME=eth1\n"));
  ASSERT_TRUE(devbox::write_file("/var/wan2_name", "WAN2_TYPE=1\nWAN2_IFNAME=eth4\n"));
  // A route of a disabled row that must never be touched.
  sh("ip route add 10.21.0.0/16 via 10.0.2.1 dev eth4 metric 51");

  const char *rows[] = {
      "(1, '172.16.0.0', '192.168.1.254', '255.255.0.0', 5, 0, 1)",
      "(2, '10.20.0.0', '10.0.2.1', '255.255.0.0', 51, 2, 1)",
      "(3, '10.30.0.0', '10.0.1.1', '255.255.0.0', 7, 1, 1)",
      "(4, '10.40.0.0', '10.0.3.1', '255.255.0.0', 7, 3, 1)",   // WAN 3 is not up
      "(5, '10.21.0.0', '10.0.2.1', '255.255.0.0', 51, 2, 0)",  // disabled
      "(6, '10.50.1.7', '10.0.2.1', '255.255.0.0', 9, 2, 1)",   // host bits: its network
      "(7, '10.60.0.0', '10.0.2.1', '255.0.255.0', 9, 2, 1)",   // mask not contiguous
      "(8, '10.70.0.0', '10.0.2.1;reboot', '255.255.0.0', 9, 2, 1)",
      "(9, '10.80.0.0', '10.0.2.1', '255.255.0.0', 9, 7, 1)",    // no such WAN
      "(10, '10.90.0.0', '10.0.2.1', '255.255.0.0', -1, 2, 1)",  // negative metric
  };
  for (const char *row : rows)
    ASSERT_TRUE(testdb::exec(std::string("INSERT INTO StaticRoute VALUES ") + row))
        << testdb::last_error();

  // A connect event of WAN 2: the LAN's rows and WAN 2's.
  apply_static_routes(2, 0);
  // Each route is deleted before it is added, so applying a row again does not fail because the
  // route exists. On this first run the deletes find nothing, which must not stop the adds. The
  // tab before "metric" is part of the command text.
  EXPECT_EQ(devbox::shell_lines_starting("ip route"),
            (std::vector<std::string>{
                "ip route delete 172.16.0.0/16 via 192.168.1.254 dev br0 \tmetric 5",
                "ip route add 172.16.0.0/16 via 192.168.1.254 dev br0 \tmetric 5",
                "ip route delete 10.20.0.0/16 via 10.0.2.1 dev eth4 \tmetric 51",
                "ip route add 10.20.0.0/16 via 10.0.2.1 dev eth4 \tmetric 51",
                "ip route delete 10.50.0.0/16 via 10.0.2.1 dev eth4 \tmetric 9",
                "ip route add 10.50.0.0/16 via 10.0.2.1 dev eth4 \tmetric 9",
            }));
  EXPECT_TRUE(has_route("172.16.0.0/16 via 192.168.1.254 dev br0 metric 5"));
  EXPECT_TRUE(has_route("10.20.0.0/16 via 10.0.2.1 dev eth4 metric 51"));
  EXPECT_TRUE(has_route("10.50.0.0/16 via 10.0.2.1 dev eth4 metric 9"));
  // WAN 1 is up too, but the event was for WAN 2, so its row has to wait.
  EXPECT_FALSE(has_route("10.30.0.0/16 via 10.0.1.1 dev eth1 metric 7"));

  // The command staticroute: every enabled row whose WAN is up, once each.
  devbox::clear_logs();
  wan::netorchd("staticroute");
  EXPECT_EQ(devbox::shell_lines_starting("ip route add").size(), 4u);
  for (const char *r : {"172.16.0.0/16 via 192.168.1.254 dev br0 metric 5",
                        "10.20.0.0/16 via 10.0.2.1 dev eth4 metric 51",
                        "10.30.0.0/16 via 10.0.1.1 dev eth1 metric 7",
                        "10.50.0.0/16 via 10.0.2.1 dev eth4 metric 9",
                        "10.21.0.0/16 via 10.0.2.1 dev eth4 metric 51"})
    EXPECT_TRUE(has_route(r)) << r;
  // Searches the kernel's table for the networks of rows 4, 7, 8, 9 and 10, so a route that got in
  // through any device or metric is noticed.
  for (const std::string &r : wan::routes())
    EXPECT_TRUE(r.find("10.40.") == std::string::npos && r.find("10.60.") == std::string::npos &&
                r.find("10.70.") == std::string::npos && r.find("10.80.") == std::string::npos &&
                r.find("10.90.") == std::string::npos)
        << r;
}
