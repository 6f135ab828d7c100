// Interface, route, bridge and configuration helpers against the sandbox's
// real kernel state: its ports eth0..eth4 (MAC 02:00:00:00:00:0N), routes,
// a real bridge br0, and the command lines the recording shell saw.
#include "if_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devbox.h"

namespace {

// Values read from sysfs end in a line break, which would spoil a comparison. The test for an
// empty string comes first because back() needs a character.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The kernel prints the flags as hexadecimal with a 0x prefix, which strtoul accepts in base 16;
// 0x1003, for example, has the IFF_UP bit set. This is the administrative state, not whether a
// link partner is present.
bool is_up(const std::string &ifname) {
  std::string flags = devbox::read_file("/sys/class/net/" + ifname + "/flags");
  return (strtoul(flags.c_str(), nullptr, 16) & IFF_UP) != 0;
}

// The bridge's brif directory has one entry for each port, so this asks the kernel itself and
// doesn't rely on the commands that were logged.
bool is_member(const std::string &bridge, const std::string &ifname) {
  return devbox::run("test -e /sys/class/net/" + bridge + "/brif/" + ifname) == 0;
}

// Lines are compared whole, including the doubled and trailing blanks of the commands, so a change
// of spacing in a helper shows up as a count of 0.
int count_line(const std::string &line) {
  std::vector<std::string> lines = devbox::shell_lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The interfaces are set up once and shared by all tests of the suite, while the logs are cleared
// before each test. A test that changes links or routes others rely on has to put them back.
class IfHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    devbox::clear_logs();
  }
  static void SetUpTestSuite() {
    // The suite setup runs before SetUp of the first test, so it needs its own check; without it
    // the commands below would change the interfaces of whatever machine runs the tests.
    if (!devbox::in_devbox()) return;
    for (int n = 0; n <= 4; n++) {
      std::string port = "eth" + std::to_string(n);
      // Each port gets a different prefix length, from 24 on eth0 down to 20 on eth4, so an answer
      // taken from the wrong port can't pass by chance.
      devbox::run("ip addr add 10.0." + std::to_string(n) + ".1/" + std::to_string(24 - n) +
                  " dev " + port);
    }
    // A port without any IPv4 address, and one whose name uses all 15
    // characters the kernel allows.
    devbox::run("ip link add noaddr0 type veth peer name noaddr0p");
    devbox::run("ip link add port123456789ab type veth peer name longp");
    devbox::run("ip addr add 10.9.9.9/8 dev port123456789ab");
    devbox::run("ip link add br0 type bridge && ip link set br0 up");
  }
};

TEST_F(IfHelpers, PortAddressesNetmasksAndMacs) {
  // The index is the port number: eth1 has prefix 23 and thus 255.255.254.0.
  const char *masks[] = {"255.255.255.0", "255.255.254.0", "255.255.252.0", "255.255.248.0",
                         "255.255.240.0"};
  for (int n = 0; n <= 4; n++) {
    std::string port = "eth" + std::to_string(n);
    SCOPED_TRACE(port);
    std::string addr = "10.0." + std::to_string(n) + ".1";
    std::string mac = "02:00:00:00:00:0" + std::to_string(n);
    char text[32] = "";
    // The two families report success in opposite ways. getIfIp, getIfNetmask and getIfMac return
    // 0 for success and -1 for failure, while getIfInfo returns 1 and 0.
    EXPECT_EQ(0, getIfIp(port.c_str(), text));
    EXPECT_EQ(addr, text);
    EXPECT_EQ(0, getIfNetmask(port.c_str(), text));
    EXPECT_STREQ(masks[n], text);
    EXPECT_EQ(0, getIfMac(port.c_str(), text, 1));
    EXPECT_EQ(mac, text);
    EXPECT_EQ(0, getIfMac(port.c_str(), text, 0));
    EXPECT_EQ("02000000000" + std::to_string(n), text);

    // Addresses come back in network byte order, so they are compared with inet_addr and not with
    // a number in host order.
    uint32_t raw = 0;
    EXPECT_EQ(1, getIfInfo(port.c_str(), IFINFO_ADDR, &raw));
    EXPECT_EQ(inet_addr(addr.c_str()), raw);
    EXPECT_EQ(1, getIfInfo(port.c_str(), IFINFO_NETMASK, &raw));
    EXPECT_EQ(inet_addr(masks[n]), raw);
    // The size of the destination depends on the kind asked for: a hardware address needs a whole
    // sockaddr, with the six bytes at the start of sa_data, while the other two kinds fill 32
    // bits.
    struct sockaddr hw;
    memset(&hw, 0, sizeof hw);
    EXPECT_EQ(1, getIfInfo(port.c_str(), IFINFO_HWADDR, &hw));
    const unsigned char want[6] = {2, 0, 0, 0, 0, static_cast<unsigned char>(n)};
    EXPECT_EQ(0, memcmp(want, hw.sa_data, 6));
    EXPECT_EQ(0, getIfInfo(port.c_str(), 2, &raw));  // not a kind
  }
}

TEST_F(IfHelpers, FailedQueriesLeaveTheDestinationAlone) {
  struct Row {
    // The first interface exists without an IPv4 address and the second doesn't exist; callers get
    // the same answer for both.
    const char *ifname;
  } rows[] = {{"noaddr0"}, {"eth9"}};
  for (const Row &r : rows) {
    char text[32] = "untouched";
    EXPECT_EQ(-1, getIfIp(r.ifname, text)) << r.ifname;
    EXPECT_EQ(-1, getIfNetmask(r.ifname, text)) << r.ifname;
    EXPECT_STREQ("untouched", text);
    uint32_t raw = 7;
    EXPECT_EQ(0, getIfInfo(r.ifname, IFINFO_ADDR, &raw)) << r.ifname;
    EXPECT_EQ(7u, raw);
  }
  char text[32] = "untouched";
  EXPECT_EQ(-1, getIfMac("eth9", text, 1));
  EXPECT_STREQ("untouched", text);
  EXPECT_EQ(0, getIfMac("noaddr0", text, 1));  // a MAC it has
}

TEST_F(IfHelpers, LongNamesAreCutToFifteenCharacters) {
  char text[32] = "";
  // The name has 18 characters. Its first 15 are exactly the port made in the suite setup, so the
  // query succeeds for that port instead of failing.
  EXPECT_EQ(0, getIfIp("port123456789abXYZ", text));
  EXPECT_STREQ("10.9.9.9", text);
}

TEST_F(IfHelpers, GatewayOfAnInterfaceRoute) {
  // The kernel accepts a gateway only if it can be reached directly, so each one lies in the
  // subnet of its own port.
  ASSERT_EQ(0, devbox::run("ip route add default via 10.0.1.254 dev eth1"));
  ASSERT_EQ(0, devbox::run("ip route add 192.168.50.0/24 via 10.0.2.254 dev eth2"));
  struct Row {
    const char *ifname;
    const char *gateway;
  } rows[] = {
      {"eth1", "10.0.1.254"}, {"eth2", "10.0.2.254"},  // a gateway route that is not the default
      {"eth0", "0.0.0.0"},                             // only its direct route
      {"eth", "0.0.0.0"},                              // names are compared whole
      {"eth9", "0.0.0.0"},
  };
  for (const Row &r : rows) {
    char gw[16] = "stale";
    EXPECT_EQ(0, getIfGateway(r.ifname, gw)) << r.ifname;
    EXPECT_STREQ(r.gateway, gw) << r.ifname;
  }
  uint32_t raw = 0;
  EXPECT_EQ(1, getIfGatewayAddr("eth1", &raw));
  EXPECT_EQ(inet_addr("10.0.1.254"), raw);
  EXPECT_EQ(0, getIfGatewayAddr("eth0", &raw));
  // Routes outlive the test in the shared kernel state, so they are removed before the next one
  // runs.
  devbox::run("ip route del default via 10.0.1.254 dev eth1");
  devbox::run("ip route del 192.168.50.0/24");
}

TEST_F(IfHelpers, BridgeMembership) {
  ASSERT_TRUE(devbox::run("test -d /sys/class/net/br0/brif") == 0);

  bridge_add_if("br0", "eth1");
  EXPECT_TRUE(is_member("br0", "eth1"));
  // The query is expected before the addif; its result decides whether the second command runs at
  // all.
  EXPECT_EQ(1, count_line("brctl showstp br0  |grep \"eth1 \""));
  EXPECT_EQ(1, count_line("brctl addif  br0   eth1 "));

  devbox::clear_logs();
  bridge_add_if("br0", "eth1");  // a member already: no second addif
  EXPECT_EQ(1, count_line("brctl showstp br0  |grep \"eth1 \""));
  EXPECT_EQ(0, count_line("brctl addif  br0   eth1 "));

  // The port is taken down first, so that finding it up afterwards proves that bridge_attach_if
  // raised it.
  devbox::run("ip link set eth2 down");
  devbox::clear_logs();
  bridge_attach_if("br0", "eth2");
  EXPECT_TRUE(is_member("br0", "eth2"));
  EXPECT_TRUE(is_up("eth2"));
  // The order counts as well as the content: up, query, then addif. The query here is a plain
  // "brctl show", which lists the ports of all bridges, unlike the showstp of one bridge that
  // bridge_add_if uses.
  std::vector<std::string> want = {"ifconfig eth2 up", "brctl show |grep \"eth2 \"",
                                   "brctl addif  br0   eth2 "};
  EXPECT_EQ(want, devbox::shell_lines());

  devbox::clear_logs();
  bridge_del_if("br0", "eth1");
  EXPECT_FALSE(is_member("br0", "eth1"));
  EXPECT_FALSE(is_up("eth1"));
  // The port leaves the bridge before it is taken down. For a port that isn't a member the delif
  // is left out, but the down still happens, as the eth3 case below shows.
  want = {"brctl showstp br0  |grep \"eth1 \"", "brctl delif br0   eth1 ", "ifconfig eth1 down   "};
  EXPECT_EQ(want, devbox::shell_lines());

  devbox::clear_logs();
  bridge_del_if("br0", "eth3");  // not a member: only taken down
  want = {"brctl showstp br0  |grep \"eth3 \"", "ifconfig eth3 down   "};
  EXPECT_EQ(want, devbox::shell_lines());
  // bridge_del_if left both ports down, and later tests share them.
  devbox::run("ip link set eth1 up; ip link set eth3 up");
}

TEST_F(IfHelpers, MalformedNamesRunNothing) {
  struct Row {
    const char *bridge, *ifname;
  } rows[] = {
      {"br0", "eth1;touch /tmp/ran"}, {"br0;touch /tmp/ran", "eth1"},   {"br0", ""},
      {"br0", "eth1 eth2"},           {"br0", "averyveryverylongname"}, {nullptr, "eth1"},
  };
  for (const Row &r : rows) {
    bridge_add_if(r.bridge, r.ifname);
    bridge_attach_if(r.bridge, r.ifname);
    bridge_del_if(r.bridge, r.ifname);
  }
  // Not even the membership query may appear, as it would already carry the name into a shell.
  EXPECT_TRUE(devbox::shell_lines().empty());
  EXPECT_NE(0, devbox::run("test -e /tmp/ran"));
}

TEST_F(IfHelpers, SetIfMacLeavesThePortDownWithItsNewMac) {
  // The port is raised first, because a port that was down from the start would make the later
  // check for down meaningless.
  devbox::run("ip link set noaddr0 up");
  set_if_mac("noaddr0", "02:AA:BB:CC:DD:01");
  EXPECT_EQ("02:aa:bb:cc:dd:01", trimmed(devbox::read_file("/sys/class/net/noaddr0/address")));
  EXPECT_FALSE(is_up("noaddr0"));
  // The port goes down before its address is changed and isn't raised again, so bringing it up is
  // left to the caller.
  std::vector<std::string> want = {"ifconfig noaddr0 down",
                                   "ifconfig noaddr0 hw ether 02:AA:BB:CC:DD:01"};
  EXPECT_EQ(want, devbox::shell_lines());

  set_if_mac("noaddr0", "02AABBCCDD02");  // the plain form ifconfig also takes
  EXPECT_EQ("02:aa:bb:cc:dd:02", trimmed(devbox::read_file("/sys/class/net/noaddr0/address")));

  devbox::clear_logs();
  // In order: a digit that isn't hexadecimal, text after a complete address, eleven digits instead
  // of twelve, a command in the interface name, and an empty address.
  const char *bad[][2] = {
      {"noaddr0", "02:AA:BB:CC:DD:0Z"},
      {"noaddr0", "02:AA:BB:CC:DD:03;touch /tmp/ran"},
      {"noaddr0", "02AABBCCDD0"},
      {"noaddr0;touch /tmp/ran", "02:AA:BB:CC:DD:03"},
      {"noaddr0", ""},
  };
  for (auto &row : bad) set_if_mac(row[0], row[1]);
  EXPECT_TRUE(devbox::shell_lines().empty());
  // The address is still the one set by the last accepted call, so no row got through by another
  // way than the logged shell.
  EXPECT_EQ("02:aa:bb:cc:dd:02", trimmed(devbox::read_file("/sys/class/net/noaddr0/address")));
}

TEST_F(IfHelpers, OperatingModeAndWanDhcpMode) {
  // Without the files both modes read as 0, the same as a stored 0.
  devbox::run("rm -f /var/config/op_mode.conf /var/config/wan.conf");
  EXPECT_EQ(0, get_op_mode());
  EXPECT_EQ(0, get_wan_dhcp_mode());
  ASSERT_TRUE(devbox::write_file("/var/config/op_mode.conf", "WISP_WAN_ID=\"0\"\nOP_MODE=\"1\"\n"));
  ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", "WAN_DHCP=\"2\"\n"));
  EXPECT_EQ(1, get_op_mode());
  EXPECT_EQ(2, get_wan_dhcp_mode());
}

TEST_F(IfHelpers, DnsRelayArgsFallBackToWanConf) {
  struct Row {
    const char *wan_conf;
    const char *args;
  } rows[] = {
      {"DNS_MODE=\"1\"\nDNS1=\"1.1.1.1\"\nDNS2=\"8.8.8.8\"\n",
       "--cache=off   -s 1.1.1.1 -s 8.8.8.8"},
      {"DNS_MODE=\"1\"\nDNS1=\"0.0.0.0\"\nDNS2=\"8.8.8.8\"\n", "--cache=off   -s 8.8.8.8"},
      {"DNS_MODE=\"1\"\nDNS1=\"1.1.1.1;reboot\"\nDNS2=\"0.0.0.0\"\n", "--cache=off  "},
      {"DNS_MODE=\"0\"\nDNS1=\"1.1.1.1\"\n", "--cache=off  "},
  };
  for (const Row &r : rows) {
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", r.wan_conf));
    char args[128] = "";
    // The resolver file named here doesn't exist, which is what makes the function turn to
    // wan.conf.
    build_dns_relay_args("/var/no-such-resolv.conf", args, sizeof args);
    EXPECT_STREQ(r.args, args) << r.wan_conf;
  }
}

TEST_F(IfHelpers, NameserversAsHtml) {
  ASSERT_TRUE(devbox::write_file("/etc/resolv.conf",
                                 "search lan\nnameserver 1.1.1.1\n# nameserver 2.2.2.2\n"
                                 "nameserver\t8.8.8.8\n"));
  char html[256] = "";
  // This compares pointers: on success the function returns the caller's buffer.
  EXPECT_EQ(html, list_nameservers_html(html, sizeof html));
  EXPECT_STREQ("1.1.1.1&nbsp;&nbsp;&nbsp;&nbsp;8.8.8.8&nbsp;&nbsp;&nbsp;&nbsp;", html);

  // One server with its gap takes 7+24=31 characters and two take 62, so 40 bytes hold one. The
  // second is left out whole and not cut in the middle of an entity.
  char small[40] = "";  // room for one server and its gap only
  list_nameservers_html(small, sizeof small);
  EXPECT_STREQ("1.1.1.1&nbsp;&nbsp;&nbsp;&nbsp;", small);

  devbox::run("rm -f /etc/resolv.conf");
  // Without a resolver file the returned text is empty but the buffer keeps its old content, so
  // callers have to print the returned pointer and not the buffer.
  char none[16] = "kept";
  EXPECT_STREQ("", list_nameservers_html(none, sizeof none));
  EXPECT_STREQ("kept", none);
}

}  // namespace
