// Pure functions of netorchd: the WAN port maps, netmask prefix lengths and
// the reading of numbers stored as text.
#include <arpa/inet.h>
#include <limits.h>

#include <gtest/gtest.h>

#include "number_text.h"
#include "wan_config.h"

TEST(WanPorts, MapBothWays) {
  // WAN 2 sits on eth4 and WAN 4 on eth2.
  const struct {
    int n;
    const char *port;
  } cases[] = {{1, "eth1"}, {2, "eth4"}, {3, "eth3"}, {4, "eth2"}};
  for (const auto &c : cases) {
    char port[5] = {0};
    wan_port_name(port, sizeof port, c.n);
    EXPECT_STREQ(port, c.port) << c.n;
    EXPECT_EQ(wan_index_of_port(c.port), c.n) << c.port;
  }
  for (int n : {0, 5, -1}) {
    char port[5] = "keep";
    wan_port_name(port, sizeof port, n);
    EXPECT_STREQ(port, "keep") << n;
  }
  for (const char *port : {"eth0", "ppp0", "", "ETH1", "eth1 ", "eth"})
    EXPECT_EQ(wan_index_of_port(port), 0) << '"' << port << '"';
}

TEST(MaskPrefixLen, CountsBitsInAnyByteOrder) {
  const struct {
    const char *mask;
    int len;
  } cases[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
               {"255.0.255.0", 16},   {"255.255.254.0", 23},   {"128.0.0.0", 1},
               {"not a netmask", 32}};  // inet_addr gives all ones for a bad text
  for (const auto &c : cases) {
    uint32_t value = inet_addr(c.mask);
    EXPECT_EQ(mask_prefix_len(value), c.len) << c.mask;
    EXPECT_EQ(mask_prefix_len(ntohl(value)), c.len) << c.mask;
  }
}
