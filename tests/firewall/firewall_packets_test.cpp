// Real packets through the gateway between the sandbox's namespaces: a LAN
// host behind br0, the gateway, and a peer on WAN 1 with no route back to
// the LAN. Each case builds its rules with the real netorchd and then asks
// whether an HTTP request gets its answer.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "devbox.h"
#include "firewall.h"
#include "fw_support.h"

namespace {

// An HTTP server that answers `name` only after it has read the request
// line, so a dropped request gets no answer.
void serve(const std::string &ns, int port, const std::string &name) {
  std::string script = "/tmp/srv-" + name + ".sh";
  ASSERT_TRUE(devbox::write_file(
      script, "#!/bin/sh\nread line\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\n" + name + "'\n", 0755));
  std::string in_ns = ns.empty() ? "" : "ip netns exec " + ns + " ";
  ASSERT_EQ(devbox::run(in_ns + "socat TCP-LISTEN:" + std::to_string(port) +
                        ",reuseaddr,fork EXEC:" + script + " >/dev/null 2>&1 &"),
            0);
  EXPECT_TRUE(devbox::wait_until(
      [&] {
        return devbox::run(in_ns + "ss -ltn | grep -q ':" + std::to_string(port) + " '") == 0;
      },
      1000, 20))
      << "server on port " << port << " did not start";
}

// The answer of http://<addr>/ from namespace ns ("" when none came).
std::string fetch(const std::string &ns, const std::string &url, const std::string &host = "") {
  std::string out;
  std::string header = host.empty() ? "" : " -H 'Host: " + host + "'";
  devbox::run("ip netns exec " + ns + " curl -s -m 2" + header + " " + url, &out);
  return out;
}

std::string hhmm(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[8];
  snprintf(text, sizeof text, "%d:%02d", tm.tm_hour, tm.tm_min);
  return text;
}

class PacketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!devbox::in_devbox()) return;
    fw::set_up_network();
    // The WAN peer's web server, a LAN server, and the gateway's own.
    serve("host1", 80, "wan-peer");
    serve("host0", 9001, "lan-server");
    serve("host0", 7777, "dmz-7777");
    serve("host0", 8080, "dmz-8080");
    serve("", 80, "gateway-web");
  }
  void SetUp() override {
    DEVBOX_REQUIRED();
    fw::reset_rule_tables();
    fw::write_config("firewall.conf", "");
    fw::write_config("dmz.conf", "");
    fw::write_config("wan.conf", "WAN1_CONN_TYPE=\"1\"\n");
    init_firewall_chains();
    fw::netorchd("firewall");
  }
};

TEST_F(PacketTest, LanReachesTheWanPeerThroughMasquerade) {
  EXPECT_EQ(fetch("host0", "http://10.0.1.2/"), "wan-peer");
  // Without the link's MASQUERADE the peer cannot answer.
  ASSERT_EQ(devbox::run("iptables -t nat -D POSTROUTING -o eth1 -j MASQUERADE"), 0);
  EXPECT_EQ(fetch("host0", "http://10.0.1.2/"), "");
}

TEST_F(PacketTest, UrlKeywordDropsTheMatchingRequestOnly) {
  fw::write_config("firewall.conf", "URLFILTER_ENABLED=\"1\"\n");
  fw::sql("INSERT INTO UrlFilter VALUES (1, 'blocked.example', '-1', 1)");
  fw::netorchd("urlfilter");
  EXPECT_EQ(fetch("host0", "http://10.0.1.2/", "blocked.example"), "");
  EXPECT_EQ(fetch("host0", "http://10.0.1.2/", "other.example"), "wan-peer");
}

TEST_F(PacketTest, MacWhitelistPassesTheListedHostAndDropsTheOther) {
  fw::write_config("firewall.conf", "MACFILTER_ENABLED=\"1\"\n");
  fw::sql("INSERT INTO MacFilter VALUES (1, '02:00:00:00:01:00', '-1', 1)");  // peer0
  fw::netorchd("macfilter");
  EXPECT_EQ(fetch("host0", "http://10.0.1.2/"), "wan-peer");
  EXPECT_EQ(fetch("host2", "http://10.0.1.2/"), "");
  // Switched off, the shared DROP goes and both pass.
  fw::write_config("firewall.conf", "MACFILTER_ENABLED=\"0\"\n");
  fw::netorchd("macfilter");
  EXPECT_EQ(fetch("host2", "http://10.0.1.2/"), "wan-peer");
}

// The filter chains stand MAC, IP, URL in mangle FORWARD: a whitelist
// ACCEPT ends the walk, so the listed host's traffic never meets the URL
// filter; as a blacklist the MAC filter lets it go on to the URL filter.
TEST_F(PacketTest, MacWhitelistAcceptIsNotUrlFiltered) {
  fw::sql("INSERT INTO MacFilter VALUES (1, '02:00:00:00:01:00', '-1', 1)");  // peer0
  fw::sql("INSERT INTO UrlFilter VALUES (1, 'blocked.example', '-1', 1)");
  const struct {
    const char *mac_mode;
    const char *answer;
  } cases[] = {{"1", "wan-peer"}, {"2", ""}};
  for (const auto &c : cases) {
    fw::write_config("firewall.conf", std::string("URLFILTER_ENABLED=\"1\"\nMACFILTER_ENABLED=\"") +
                                          c.mac_mode + "\"\n");
    fw::netorchd("firewall");
    std::string host0 = c.mac_mode[0] == '1' ? "host0" : "host2";  // the one the MAC filter passes
    EXPECT_EQ(fetch(host0, "http://10.0.1.2/", "blocked.example"), c.answer) << c.mac_mode;
    EXPECT_EQ(fetch(host0, "http://10.0.1.2/", "other.example"), "wan-peer") << c.mac_mode;
  }
}

TEST_F(PacketTest, TimeWindowAroundNowDropsAndOneOutsidePasses) {
  // The kernel's time match runs in UTC here.
  time_t now = time(nullptr);
  const struct {
    time_t start, stop;
    bool passes;
  } cases[] = {
      {now - 1800, now + 1800, false},
      {now + 3 * 3600, now + 4 * 3600, true},
  };
  fw::write_config("firewall.conf", "IPPORTFILTER_ENABLED=\"2\"\n");
  fw::sql("INSERT INTO IpFilter VALUES (1, '192.168.1.10', '192.168.1.10', '80', '80', 0, '5', 1)");
  for (const auto &c : cases) {
    fw::sql("DELETE FROM UserTimeGroup");
    fw::sql("INSERT INTO UserTimeGroup VALUES (5, 'w', '" + hhmm(c.start) + "', '" + hhmm(c.stop) +
            "', 0, 0, 0, 0, 0, 0, 0)");
    fw::netorchd("ipfilter");
    EXPECT_EQ(fetch("host0", "http://10.0.1.2/"), c.passes ? "wan-peer" : "")
        << hhmm(c.start) << "-" << hhmm(c.stop);
  }
}

TEST_F(PacketTest, PortForwardReachesTheLanServer) {
  fw::write_config("firewall.conf", "PORTFW_ENABLED=\"1\"\n");
  fw::sql(
      "INSERT INTO PortForward VALUES (1, 'web', '192.168.1.10', 0, 8001, 8001, 9001, 9001, 0, 1)");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:8001/"), "");
  fw::netorchd("portfw");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:8001/"), "lan-server");
}

TEST_F(PacketTest, RemoteWebAccessOnAndOff) {
  fw::write_config("wan.conf",
                   "WAN1_CONN_TYPE=\"1\"\nWAN1_WEB_WAN_ACCESS=\"1\"\n"
                   "WAN1_WEB_WAN_ACCESS_PORT=\"8080\"\n");
  fw::netorchd("portfw");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:8080/"), "gateway-web");

  fw::write_config("wan.conf", "WAN1_CONN_TYPE=\"1\"\nWAN1_WEB_WAN_ACCESS=\"0\"\n");
  fw::netorchd("portfw");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:8080/"), "");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1/"), "");
  // Straight to the LAN address, for a peer that routes it to the gateway.
  ASSERT_EQ(devbox::run("ip netns exec host1 ip route add 192.168.1.0/24 via 10.0.1.1"), 0);
  EXPECT_EQ(fetch("host1", "http://192.168.1.1/"), "");
  ASSERT_EQ(devbox::run("ip netns exec host1 ip route del 192.168.1.0/24 via 10.0.1.1"), 0);
  // The LAN side still reaches the web server.
  EXPECT_EQ(fetch("host0", "http://192.168.1.1/"), "gateway-web");
}

TEST_F(PacketTest, DmzTakesEveryPortOfTheWanAddress) {
  fw::write_config("wan.conf",
                   "WAN1_CONN_TYPE=\"1\"\nWAN1_WEB_WAN_ACCESS=\"1\"\n"
                   "WAN1_WEB_WAN_ACCESS_PORT=\"8080\"\n");
  fw::write_config("dmz.conf", "DMZ_ENABLED=\"1\"\nDMZ_HOST=\"192.168.1.10\"\n");
  fw::netorchd("firewall");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:7777/"), "dmz-7777");
  // Remote web access on the same port loses to the DMZ.
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:8080/"), "dmz-8080");

  fw::write_config("dmz.conf", "DMZ_ENABLED=\"0\"\nDMZ_HOST=\"192.168.1.10\"\n");
  fw::netorchd("dmz");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:7777/"), "");
  EXPECT_EQ(fetch("host1", "http://10.0.1.1:8080/"), "gateway-web");
}

}  // namespace
