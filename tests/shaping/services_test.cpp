// The small network services in the device sandbox: the recorded command
// lines, the stand-ins of igmpproxy, miniigd, ntpclient, phddns and
// nightcycle.sh, the files written (/etc/TZ, /var/ddns.conf, the membership
// limit under the sandbox's /proc/sys) and the real multicast route.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "services.h"
#include "shaping_support.h"

using namespace shaping;

namespace {

// Calls the service functions in-process and checks what they leave behind. A typical test writes
// the configuration files, clears the logs, calls one function and compares the whole ordered list
// of shell lines, so an extra, absent or misplaced command fails it. Programs started in the
// background are then waited for, and written files, routes and addresses are read back. Tests
// that loop over cases must undo what the previous case left, because the fixture resets only
// between tests.
const char kMemberships[] = "/proc/sys/net/ipv4/igmp_max_memberships";

class ServicesTest : public ::testing::Test {
 protected:
  // No bridge is built here, so a test that needs br0 makes it itself. The two files are removed
  // so that one found later was written by the test.
  void SetUp() override {
    DEVBOX_REQUIRED();
    clear_config();
    devbox::run("rm -f /etc/TZ /var/ddns.conf");
    devbox::clear_logs();
  }
};

// A failing stat for whatever reason counts as missing, not just an absent file.
bool file_missing(const char *path) {
  struct stat st;
  return stat(path, &st) != 0;
}

}  // namespace

TEST_F(ServicesTest, TimeZoneIsWrittenOnlyWhenItIsAnOffset) {
  // The file and the numeric offset are judged separately: "+8;touch /tmp/x" writes no file but
  // still reads as 8, and "-5:30 Somewhere" keeps its minutes in the file while the number is -5.
  struct Case {
    const char *zone;
    const char *tz_file;  // nullptr: /etc/TZ is not written
    int offset;
  } cases[] = {
      {"+8 Beijing", "GMT+8\n", 8},    {"", "GMT\n", 0},      {"-5:30 Somewhere", "GMT-5:30\n", -5},
      {"+8;touch /tmp/x", nullptr, 8}, {"$(id)", nullptr, 0}, {"+123", nullptr, 123},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    // Without this, the file of an accepted zone would still be there when a refused one is
    // checked.
    unlink("/etc/TZ");
    // NTP is off in each case, which shows that the zone is written without the client.
    write_config("ntp.conf", std::string("NTP_ENABLED=\"0\"\nNTP_TIMEZONE=\"") + c.zone + "\"\n");
    start_ntp();
    if (c.tz_file) {
      EXPECT_EQ(devbox::read_file("/etc/TZ"), c.tz_file);
    } else {
      EXPECT_TRUE(file_missing("/etc/TZ"));
    }
    EXPECT_EQ(get_tz_offset(), c.offset);
  }
  EXPECT_TRUE(file_missing("/tmp/x"));
}

TEST_F(ServicesTest, NtpClientStartsOnlyForAServerOfItsForm) {
  // NTP_SERVER_ID picks the setting: 0 reads NTP_SERVER_IP1 and 1 reads NTP_SERVER_IP2, as the
  // first two cases show.
  struct Case {
    const char *conf;
    const char *server;  // nullptr: no client
  } cases[] = {
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_ID=\"0\"\nNTP_SERVER_IP1=\"192.168.5.5\"\n", "192.168.5.5"},
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_ID=\"1\"\nNTP_SERVER_IP1=\"192.168.5.5\"\n"
       "NTP_SERVER_IP2=\"time.example.org\"\n",
       "time.example.org"},
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_ID=\"1\"\nNTP_SERVER_IP2=\"a;touch /tmp/x\"\n", nullptr},
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_IP1=\"$(id)\"\n", nullptr},
      // 30 characters: longer than the client takes.
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_IP1=\"aaaaaaaaaaaaaaaaaaaaaaaaaa.org\"\n", nullptr},
      {"NTP_ENABLED=\"0\"\nNTP_SERVER_IP1=\"192.168.5.5\"\n", nullptr},
      // Look-alike addresses: the resolver would read octal (8.0.1.1) or hex.
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_IP1=\"010.000.001.001\"\n", nullptr},
      {"NTP_ENABLED=\"1\"\nNTP_SERVER_IP1=\"0x7f.0.0.1\"\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    write_config("ntp.conf", c.conf);
    devbox::clear_logs();
    start_ntp();
    // The old client is stopped first even when no new one follows, so switching NTP off or giving
    // a refused server ends a running client.
    std::vector<std::string> expected = {"killall -9 ntpclient"};
    if (c.server)
      expected.push_back(std::string("ntpclient -s -c 0 -h ") + c.server +
                         " -i 5  >/dev/null 2>&1 &");
    // The scheduled-restart script is restarted whether NTP is on or not.
    expected.push_back("killall -9 nightcycle.sh");
    expected.push_back("/usr/sbin/nightcycle.sh >/dev/null 2>&1 &");
    // Comparing the full list also proves that a refused server leaves no ntpclient start line at
    // all.
    EXPECT_EQ(devbox::shell_lines(), expected);
    EXPECT_TRUE(devbox::wait_for_call("nightcycle.sh"));
    if (c.server) {
      EXPECT_TRUE(devbox::wait_for_call(std::string("ntpclient -s -c 0 -h ") + c.server));
    }
  }
  EXPECT_TRUE(file_missing("/tmp/x"));
}

TEST_F(ServicesTest, DdnsClientFileIsPrivateAndReplacedInOneStep) {
  const char *state_files[] = {"/var/ddnswanip", "/var/ddnsstatus", "/var/ddnsusertype",
                               "/var/ddnsDomain"};
  // The files must exist beforehand, or their absence at the end would prove nothing.
  for (const char *f : state_files) ASSERT_TRUE(devbox::write_file(f, "x"));
  // The old file is given the wider mode 0644, so the 0600 checked later cannot have been
  // inherited from it.
  ASSERT_TRUE(devbox::write_file(DDNS_CLIENT_CONF, "old\n", 0644));
  struct stat before;
  ASSERT_EQ(stat(DDNS_CLIENT_CONF, &before), 0);
  // Shell syntax in the password belongs to the password: the file is not
  // a command line, and the password never goes into one.
  write_config("ddns.conf",
               "DDNS_WANID=\"2\"\nDDNS_ENABLED=\"1\"\nDDNS_USER=\"alice\"\n"
               "DDNS_PASSWORD=\"p;$(id) `x` w\"\n");

  // Another WAN: nothing happens at all.
  start_ddns("eth1", 1);
  // The WAN number is compared before anything else is touched: neither the state files nor a
  // running client are disturbed by a call for WAN 1 when DDNS_WANID is 2.
  EXPECT_TRUE(devbox::shell_lines().empty());
  EXPECT_EQ(devbox::read_file(DDNS_CLIENT_CONF), "old\n");

  start_ddns("eth4", 2);
  const std::vector<std::string> expected = {
      "rm -f /var/ddnswanip",  "rm -f /var/ddnsstatus", "rm -f /var/ddnsusertype",
      "rm -f /var/ddnsDomain", "killall -9 phddns",     "phddns -c  /var/ddns.conf -d & ",
  };
  // Old state goes first, then the old client, and the new client starts last, so it does not run
  // beside its predecessor.
  EXPECT_EQ(devbox::shell_lines(), expected);
  EXPECT_EQ(devbox::read_file(DDNS_CLIENT_CONF),
            "[settings] \n"
            "szHost =  ddns.example.net\n"
            "szUserID = alice  \n"
            "szUserPWD = p;$(id) `x` w \n"
            "nicName= eth4 \n"
            "szLog = /var/log/phddns.log \n");
  struct stat after;
  ASSERT_EQ(stat(DDNS_CLIENT_CONF, &after), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // Writing into the existing file would have kept its inode number.
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  for (const char *f : state_files) EXPECT_TRUE(file_missing(f)) << f;
  EXPECT_TRUE(devbox::wait_for_call("phddns -c /var/ddns.conf -d"));
  EXPECT_FALSE(shell_log_mentions("p;$(id)"));
  // No temporary file is left next to it.
  EXPECT_EQ(output_of("ls /var | grep -c '^ddns.conf'"), "1\n");
}

TEST_F(ServicesTest, DdnsClientStaysStoppedWhenDisabledOrAValueFails) {
  // This is the longest user name accepted; the case that appends one more letter, 255 in all, is
  // refused.
  const std::string user254(254, 'u');
  struct Case {
    const char *ifname;
    std::string conf;
    bool started;
  } cases[] = {
      {"eth4", "DDNS_ENABLED=\"0\"\nDDNS_USER=\"alice\"\n", false},
      {"eth 4", "DDNS_ENABLED=\"1\"\nDDNS_USER=\"alice\"\n", false},
      {"eth4;id", "DDNS_ENABLED=\"1\"\nDDNS_USER=\"alice\"\n", false},
      {"eth4", "DDNS_ENABLED=\"1\"\nDDNS_USER=\"alice\"\nDDNS_PASSWORD=\"a\tb\"\n", false},
      {"eth4", "DDNS_ENABLED=\"1\"\nDDNS_USER=\"" + user254 + "u\"\n", false},
      {"eth4", "DDNS_ENABLED=\"1\"\nDDNS_USER=\"" + user254 + "\"\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ifname) + " " + c.conf.substr(0, 40));
    // Removed for each case, so that its presence afterwards tells whether this call wrote it.
    unlink(DDNS_CLIENT_CONF);
    write_config("ddns.conf", "DDNS_WANID=\"2\"\n" + c.conf);
    devbox::clear_logs();
    start_ddns(c.ifname, 2);
    std::vector<std::string> lines = devbox::shell_lines();
    // Four rm lines and the killall make five. The assertion stops the test here if there are
    // fewer, because the next check reads index 4.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "killall -9 phddns");  // stopped in every case
    // The sixth line is the start of the client, present only when every value was accepted.
    EXPECT_EQ(lines.size(), c.started ? 6u : 5u);
    // A refused value also leaves no client file behind, so the file and the start line go
    // together.
    EXPECT_EQ(file_missing(DDNS_CLIENT_CONF), !c.started);
  }
}

TEST_F(ServicesTest, IgmpProxyUpstreamAndMembershipLimit) {
  make_lan_bridge("192.168.1.1/24");
  // The fields are contents for three configuration files plus an address for eth1. They select
  // the upstream name: WISP_WAN_ID 1 gives wlan1 and 0 gives wlan0 in mode 2, mode 1 gives br0,
  // and WAN_DHCP 4 gives ppp0.
  struct Case {
    const char *wan;
    const char *op_mode;
    const char *dmz;
    const char *eth1_addr;
    std::vector<std::string> start;  // the lines between the stop and the switches
  } cases[] = {
      {"", "", "", "", {"igmpproxy  eth1  br0   -D &"}},
      {"WAN_DHCP=\"4\"\n", "OP_MODE=\"2\"\n", "", "", {"igmpproxy  ppp0  br0   -D &"}},
      {"WAN_DHCP=\"2\"\n",
       "OP_MODE=\"2\"\nWISP_WAN_ID=\"1\"\n",
       "",
       "",
       {"ifconfig eth1 1.0.0.1", "igmpproxy  wlan1  br0   -D &"}},
      {"", "OP_MODE=\"2\"\nWISP_WAN_ID=\"0\"\n", "", "", {"igmpproxy  wlan0  br0   -D &"}},
      {"", "OP_MODE=\"1\"\n", "", "", {"igmpproxy  br0  br0   -D &"}},
      {"",
       "",
       "DMZ_ENABLED=\"2\"\nDMZ_MAC=\"00:11:22:33:44:55\"\n",
       "10.9.0.1/24",
       {"igmpproxy  eth1:1  br0  10.9.0.1 -D &"}},
      {"",
       "",
       "DMZ_ENABLED=\"2\"\nDMZ_MAC=\"00:00:00:00:00:00\"\n",
       "",
       {"igmpproxy  eth1  br0   -D &"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.wan) + c.op_mode + c.dmz);
    clear_config();
    write_config("wan.conf", c.wan);
    write_config("op_mode.conf", c.op_mode);
    write_config("dmz.conf", c.dmz);
    devbox::run("ip addr flush dev eth1");
    if (c.eth1_addr[0]) devbox::run(std::string("ip addr add ") + c.eth1_addr + " dev eth1");
    // Starting from 20 makes the 128 read back below proof of a write by this call.
    ASSERT_TRUE(devbox::write_file(kMemberships, "20\n"));
    devbox::clear_logs();
    start_igmp_proxy();

    // The expected list is built in the order of the run: the stop, the lines of the case, then
    // six switch lines common to all cases.
    std::vector<std::string> expected = {"killall -9 igmpproxy"};
    expected.insert(expected.end(), c.start.begin(), c.start.end());
    for (const char *line :
         {"echo  1 > /proc/br_igmpsnoop", "echo  \"1,1\" >/proc/br_mCastFastFwd",
          "echo  1 >/proc/br_mldsnoop", "echo  1 >/proc/br_mldquery",
          "echo  1 >/proc/br_igmpquery ", "echo  128 >/proc/sys/net/ipv4/igmp_max_memberships"})
      expected.push_back(line);
    EXPECT_EQ(devbox::shell_lines(), expected);
    // The limit is really written.
    EXPECT_EQ(devbox::read_file(kMemberships), "128\n");
    EXPECT_TRUE(devbox::wait_for_call("igmpproxy"));
    // The placeholder address really goes onto the WAN port.
    if (c.start[0].rfind("ifconfig", 0) == 0) {
      EXPECT_NE(output_of("ip -4 addr show eth1").find("inet 1.0.0.1/"), std::string::npos);
    }
  }
  // The fixture does not reset addresses on eth1, so the last case must not leak into later tests.
  devbox::run("ip addr flush dev eth1");
}

TEST_F(ServicesTest, IgmpProxyDisabledTurnsTheSwitchesOffAndLeavesTheLimit) {
  // WAN_DHCP 2 would normally add the placeholder address line; here it must stay out as well,
  // since disabling comes first.
  write_config("wan.conf", "IGMP_PROXY_DISABLED=\"1\"\nWAN_DHCP=\"2\"\n");
  ASSERT_TRUE(devbox::write_file(kMemberships, "20\n"));
  start_igmp_proxy();
  const std::vector<std::string> expected = {
      "killall -9 igmpproxy",
      "echo  0 > /proc/br_igmpsnoop",
      "echo  \"0,0\" >/proc/br_mCastFastFwd",
      "echo  0 >/proc/br_mldsnoop",
      "echo  0 >/proc/br_mldquery",
      "echo  0 >/proc/br_igmpquery ",
  };
  EXPECT_EQ(devbox::shell_lines(), expected);
  EXPECT_EQ(devbox::read_file(kMemberships), "20\n");
  // Absence cannot be waited for, so a proxy wrongly started in the background gets 200 ms to show
  // up among the calls.
  usleep(200 * 1000);
  // Only calls that begin with the name count, so a program that merely takes it as an argument
  // does not fail the test.
  for (const std::string &call : devbox::calls()) EXPECT_NE(call.rfind("igmpproxy", 0), 0u) << call;
}

// The order of the calls matters, because the name chosen by one call survives into the next. Mode
// 7 therefore still answers wlan1 from the step before, until mode 0 sets eth1.
TEST_F(ServicesTest, WanSlotKeepsItsValueForAnUnknownMode) {
  write_config("op_mode.conf", "OP_MODE=\"2\"\nWISP_WAN_ID=\"1\"\n");
  EXPECT_STREQ(get_wan_if_by_mode(), "wlan1");
  write_config("op_mode.conf", "OP_MODE=\"7\"\n");
  EXPECT_STREQ(get_wan_if_by_mode(), "wlan1");
  write_config("op_mode.conf", "OP_MODE=\"0\"\n");
  EXPECT_STREQ(get_wan_if_by_mode(), "eth1");
  EXPECT_STREQ(get_lan_if(), "br0");
}

TEST_F(ServicesTest, UpnpRouteAndDaemon) {
  make_lan_bridge("192.168.1.1/24");
  write_config("wan.conf", "UPNP_ENABLED=\"1\"\n");
  // The second run meets the route of the first. Deleting before adding lets the add succeed
  // again, and exactly one route remains.
  for (int run = 0; run < 2; run++) {
    devbox::clear_logs();
    restart_upnp(2);
    const std::vector<std::string> expected = {
        "killall -9 miniigd",
        "route del -net 239.255.255.250 netmask 255.255.255.255 br0",
        "route add -net 239.255.255.250 netmask 255.255.255.255 br0",
        "miniigd -e 2 -i br0 ",
    };
    EXPECT_EQ(devbox::shell_lines(), expected);
    EXPECT_EQ(output_of("ip route show 239.255.255.250/32"),
              "239.255.255.250 dev br0 scope link \n");
  }
  EXPECT_TRUE(devbox::wait_for_call("miniigd -e 2 -i br0"));

  write_config("wan.conf", "UPNP_ENABLED=\"0\"\n");
  // Disabling only stops the daemon and deletes no route, so the route is taken away by hand; the
  // empty answer at the end then shows that none was added.
  devbox::run("ip route del 239.255.255.250/32");
  devbox::clear_logs();
  restart_upnp(1);
  EXPECT_EQ(devbox::shell_lines(), std::vector<std::string>{"killall -9 miniigd"});
  EXPECT_EQ(output_of("ip route show 239.255.255.250/32"), "");
}
