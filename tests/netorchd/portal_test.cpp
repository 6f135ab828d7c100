// The captive-portal start (trust marks on the real ebtables, wifidog's
// configuration, the lock around the load-balancer restart) and remote web
// access, in the device sandbox.
//
//   LAN: br0 192.168.1.1/24 = eth0 + eth2 + eth3 (WANs 4 and 3 bridged);
//        host0 peer0 192.168.1.10, host3 peer3 192.168.1.30
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "devbox.h"
#include "if_helpers.h"
#include "portal.h"

namespace {

using Lines = std::vector<std::string>;

void sh(const std::string &cmd) { ASSERT_EQ(devbox::run(cmd), 0) << cmd; }

const char kWanConf[] =
    "WAN1_CONN_TYPE=\"1\"\nWAN2_CONN_TYPE=\"0\"\nWAN3_CONN_TYPE=\"3\"\nWAN4_CONN_TYPE=\"3\"\n";

// Mode 2 (the gateway's own pages) with every port trusted but port 3.
const char kLocalPortal[] =
    "WIFIDOG_ENABLE=\"2\"\nWIFIDOG_TRUST_PORT1=\"1\"\nWIFIDOG_TRUST_PORT2=\"1\"\n"
    "WIFIDOG_TRUST_PORT3=\"0\"\nWIFIDOG_TRUST_PORT4=\"1\"\nWIFIDOG_CLI_TIMEOUT=\"5\"\n"
    "WIFIDOG_TRUST_URL=\"\"\nWIFIDOG_TRUST_MAC=\"\"\n";

const char kOutsidePortal[] =
    "WIFIDOG_ENABLE=\"1\"\nWIFIDOG_PORT=\"2061\"\nWIFIDOG_CLI_TIMEOUT=\"7\"\n"
    "WIFIDOG_AUTH_SERVER_NAME=\"portal.example.com\"\nWIFIDOG_AUTH_SERVER_SSLENABLE=\"no\"\n"
    "WIFIDOG_AUTH_SERVER_HTTPPORT=\"8081\"\nWIFIDOG_AUTH_SERVER_PATH=\"/wifidog/\"\n"
    "WIFIDOG_TRUST_URL=\"a.example.com,b.example.org\"\n"
    "WIFIDOG_TRUST_MAC=\"00:11:22:33:44:55,66:77:88:99:AA:BB\"\n";

// The rule sets that close the file of both modes.
const char kUserRuleSets[] =
    "FirewallRuleSet validating-users {\n"
    "\t  FirewallRule allow to 0.0.0.0/0 \n"
    "} \n"
    "FirewallRuleSet known-users {\n"
    "    FirewallRule allow to 0.0.0.0/0\n"
    "}\n";
const char kGuestRuleSets[] =
    "FirewallRuleSet unknown-users { \n"
    "    FirewallRule allow udp port 53 \n"
    "    FirewallRule allow tcp port 53 \n"
    "    FirewallRule allow udp port 67 \n"
    "    FirewallRule allow tcp port 67 \n"
    "    FirewallRule allow tcp port 80 \n"
    " }\n"
    "FirewallRuleSet locked-users { \n"
    "   FirewallRule block to 0.0.0.0/0 \n"
    "} \n";

class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!devbox::in_devbox()) return;
    // Before anything reads the settings: no real pauses.
    devbox::add_settings(
        "PORTAL_START_PAUSE_MS=\"0\"\nMWAN3_RESTART_PAUSE_MS=\"0\"\n"
        "REMOTE_WEB_PAUSE_MS=\"0\"\n");
    devbox::run(
        "ip link add br0 type bridge && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0"
        " && for p in eth0 eth2 eth3; do ip link set $p master br0; done"
        " && ip netns exec host0 ip addr add 192.168.1.10/24 dev peer0"
        " && ip netns exec host3 ip addr add 192.168.1.30/24 dev peer3");
  }

  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", kWanConf));
    unlink(WIFIDOG_CONF);
    devbox::clear_logs();
  }

  static void portal(const std::string &gatekeep) {
    ASSERT_TRUE(devbox::write_file(GATEKEEP_CONF, gatekeep));
    start_portal();
  }

  // What a start that refuses the portal client runs: the steps of mode 0.
  const Lines kNotStarted = {"ebtables -F", "echo '0' > /proc/fast_nat", "killall -15 wifidog",
                             "mwan3 stop"};

  // The recorded lines that start one of the portal's programs or stop it.
  static Lines portal_steps() {
    Lines steps;
    for (const std::string &l : devbox::shell_lines())
      for (const char *p : {"ebtables -F", "killall -15 wifidog", "echo '0' > /proc/fast_nat",
                            "wifidog ", "mwan3 stop", "gatekeep_check.sh"})
        if (l.rfind(p, 0) == 0) steps.push_back(p);
    return steps;
  }
};

TEST_F(PortalTest, ModesDecideWhatIsWrittenAndStarted) {
  const std::string full =
      "ebtables -F|echo '0' > /proc/fast_nat|wifidog |mwan3 stop|"
      "gatekeep_check.sh";
  const struct {
    const char *mode;
    bool file_written;
    std::string steps;
  } cases[] = {
      {"0", false, "ebtables -F|killall -15 wifidog|mwan3 stop"},
      {"1", true, full},
      {"2", true, full},
      // wifidog runs with whatever the file holds.
      {"3", false, full},
      // Nothing started: the load balancer is restarted as in mode 0.
      {"-1", false, "ebtables -F|echo '0' > /proc/fast_nat|killall -15 wifidog|mwan3 stop"},
  };
  for (const auto &c : cases) {
    unlink(WIFIDOG_CONF);
    devbox::clear_logs();
    std::string conf = kOutsidePortal;
    conf.replace(conf.find("\"1\""), 3, std::string("\"") + c.mode + "\"");
    portal(conf);
    std::string steps;
    for (const std::string &s : portal_steps()) steps += (steps.empty() ? "" : "|") + s;
    EXPECT_EQ(steps, c.steps) << "mode " << c.mode;
    EXPECT_EQ(access(WIFIDOG_CONF, F_OK) == 0, c.file_written) << "mode " << c.mode;
    if (!c.file_written) continue;
    // The load balancer's restart is the whole restart, watchdog included.
    EXPECT_FALSE(devbox::shell_lines_starting("/usr/sbin/uplink_check.sh").empty());
    EXPECT_TRUE(devbox::wait_for_call("wifidog -c /var/gatekeep.conf")) << "mode " << c.mode;
  }
}

TEST_F(PortalTest, WifidogConfigurationIsWrittenByteForByte) {
  char mac[20] = "";
  ASSERT_EQ(getIfMac("eth0", mac, 0), 0);
  const std::string head = std::string("GatewayID  ") + mac + " \nGatewayInterface br0\n";

  portal(kOutsidePortal);
  EXPECT_EQ(devbox::read_file(WIFIDOG_CONF),
            head +
                "GatewayPort 2061\n"
                "WdctlSocket /tmp/wdctl.sock\n"
                "AuthServer {\n"
                "Hostname  portal.example.com \n"
                "SSLAvailable no \n"
                "HTTPPort 8081 \n"
                "Path /wifidog/ \n"
                "}\n"
                "Daemon 0\n"
                "trustedurllist a.example.com,b.example.org \n"
                "TrustedMACList 00:11:22:33:44:55,66:77:88:99:AA:BB \n"
                "CheckInterval  600 \n"
                "ClientTimeout  7 \n" +
                kUserRuleSets +
                "FirewallRuleSet auth-is-down { \n"
                "   FirewallRule allow to 0.0.0.0/0 \n"
                "} \n" +
                kGuestRuleSets);

  // Mode 2, empty lists: 13 header lines and four rule sets of 16 lines.
  portal(kLocalPortal);
  std::string local = devbox::read_file(WIFIDOG_CONF);
  EXPECT_EQ(local, head +
                       "GatewayPort 2060\n"
                       "WdctlSocket /tmp/wdctl.sock\n"
                       "AuthServer {\n"
                       "Hostname  192.168.1.1 \n"
                       "SSLAvailable no \n"
                       "HTTPPort 8080 \n"
                       "Path /cgi-bin/\n"
                       "}\n"
                       "Daemon 0\n"
                       "CheckInterval  600 \n"
                       "ClientTimeout  5 \n" +
                       kUserRuleSets + kGuestRuleSets);
  EXPECT_EQ(std::count(local.begin(), local.end(), '\n'), 29);
}

// A value that reaches wifidog's file must not be able to add lines, close
// the server block or point the client elsewhere; a value the client needs
// that fails keeps it stopped, a trusted list that fails is left out.
TEST_F(PortalTest, HostilePortalValuesNeverReachTheClient) {
  const struct {
    const char *key;
    std::string value;
    bool started;
  } cases[] = {
      {"WIFIDOG_PORT", "2060;reboot", false},
      {"WIFIDOG_PORT", "70000", false},
      {"WIFIDOG_PORT", "", false},
      {"WIFIDOG_CLI_TIMEOUT", "5 }", false},
      {"WIFIDOG_AUTH_SERVER_NAME", "evil.example.com } AuthServer {", false},
      {"WIFIDOG_AUTH_SERVER_NAME", std::string(1100, 'a'), false},  // would be cut
      {"WIFIDOG_AUTH_SERVER_SSLENABLE", "no Daemon", false},
      {"WIFIDOG_AUTH_SERVER_HTTPPORT", "80 81", false},
      {"WIFIDOG_AUTH_SERVER_PATH", "/a b/", false},
      {"WIFIDOG_AUTH_SERVER_PATH", "/x}", false},
      {"WIFIDOG_TRUST_URL", "a.example.com }", true},
      {"WIFIDOG_TRUST_URL", "a.example.com,", true},
      {"WIFIDOG_TRUST_MAC", "00:11:22:33:44:55,00:11:22:33:44", true},
  };
  for (const auto &c : cases) {
    unlink(WIFIDOG_CONF);
    devbox::clear_logs();
    std::string conf = kOutsidePortal;
    // The first line of a key wins: the hostile one goes first.
    conf = std::string(c.key) + "=\"" + c.value + "\"\n" + conf;
    portal(conf);
    std::string file = devbox::read_file(WIFIDOG_CONF);
    bool started = !devbox::shell_lines_starting("wifidog ").empty();
    EXPECT_EQ(started, c.started) << c.key << "=" << c.value;
    if (!c.started) {
      EXPECT_TRUE(file.empty()) << c.key;
      EXPECT_EQ(portal_steps(), kNotStarted) << c.key;
      continue;
    }
    EXPECT_EQ(file.find(c.value), std::string::npos) << c.key;
    // The other list stays.
    EXPECT_NE(
        file.find(std::string(c.key) == "WIFIDOG_TRUST_URL" ? "TrustedMACList" : "trustedurllist"),
        std::string::npos)
        << c.key;
  }
  // Mode 2 needs br0's address for the portal pages.
  sh("ip addr flush dev br0");
  devbox::clear_logs();
  portal(kLocalPortal);
  EXPECT_TRUE(devbox::shell_lines_starting("wifidog ").empty());
  sh("ip addr add 192.168.1.1/24 dev br0");
}

// A portal client that is not started still lets a new link join the load
// balancer: the restart of mode 0 runs, without waiting for the portal lock.
TEST_F(PortalTest, PortalNotStartedStillRestartsTheLoadBalancer) {
  const std::string no_timeout = std::string("WIFIDOG_CLI_TIMEOUT=\"\"\n") + kOutsidePortal;
  const struct {
    const char *what;
    std::string gatekeep;
    std::string setup, undo;  // shell lines around the start
  } cases[] = {
      {"empty client timeout", no_timeout, "true", "true"},
      {"br0 without an address", kLocalPortal, "ip addr flush dev br0",
       "ip addr add 192.168.1.1/24 dev br0"},
      {"wifidog's file cannot be written", kLocalPortal, std::string("mkdir ") + WIFIDOG_CONF,
       std::string("rmdir ") + WIFIDOG_CONF},
      {"negative mode", "WIFIDOG_ENABLE=\"-1\"\n", "true", "true"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Another netorchd holds /var/wifidoglock until this case is done (10 s
    // at most).
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
      close(done[1]);
      int fd = open_lock_file("/var/wifidoglock", false);
      char byte = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      alarm(10);
      if (read(done[0], &byte, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    sh(c.setup);
    devbox::clear_logs();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    portal(c.gatekeep);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    sh(c.undo);
    close(done[1]);
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "waited for the portal lock";
    EXPECT_EQ(portal_steps(), kNotStarted);
    // The whole restart, its watchdog included; no portal watchdog.
    EXPECT_FALSE(devbox::shell_lines_starting("/usr/sbin/uplink_check.sh").empty());
    EXPECT_EQ(access(WIFIDOG_CONF, F_OK), -1);
  }
}

TEST_F(PortalTest, TrustedPortsMarkTheirFramesOnce) {
  // Port rules for each WAN layout: ports 2 to 4 count only bridged.
  const struct {
    const char *wan_conf;
    const char *gatekeep_extra;
    Lines rules;
  } cases[] = {
      {kWanConf, "", {"-i eth0", "-i eth2"}},
      // Port 3 trusted while WAN 3 is a static link: no rule for it.
      {"WAN3_CONN_TYPE=\"0\"\nWAN4_CONN_TYPE=\"3\"\n",
       "WIFIDOG_TRUST_PORT3=\"1\"\n",
       {"-i eth0", "-i eth2"}},
      {kWanConf, "WIFIDOG_TRUST_PORT3=\"1\"\n", {"-i eth0", "-i eth2", "-i eth3"}},
      {"WAN2_CONN_TYPE=\"3\"\n", "", {"-i eth0", "-i eth4"}},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", c.wan_conf));
    // Twice: the table is flushed first, so each port keeps one rule.
    for (int run = 0; run < 2; run++) portal(std::string(c.gatekeep_extra) + kLocalPortal);
    std::string out;
    devbox::run("ebtables -L INPUT", &out);
    Lines rules;
    for (size_t at = out.find("-i "); at != std::string::npos; at = out.find("-i ", at + 1)) {
      rules.push_back(out.substr(at, 7));
      EXPECT_NE(out.find("-j mark --mark-set 0x80000", at), std::string::npos);
    }
    EXPECT_EQ(rules, c.rules) << c.wan_conf << c.gatekeep_extra;
  }

  // Real frames: a ping from the trusted port 0 arrives marked, one from the
  // untrusted port 3 does not.
  ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", kWanConf));
  portal(kLocalPortal);
  sh("iptables -A INPUT -s 192.168.1.10 -m mark --mark 0x80000 -j ACCEPT &&"
     " iptables -A INPUT -s 192.168.1.30 -m mark --mark 0x80000 -j ACCEPT");
  sh("ip netns exec host0 ping -c 2 -i 0.2 -W 1 192.168.1.1 >/dev/null");
  sh("ip netns exec host3 ping -c 2 -i 0.2 -W 1 192.168.1.1 >/dev/null");
  std::string counts;
  devbox::run("iptables -L INPUT -v -n -x | awk '/mark match/ {print $8, $1}'", &counts);
  EXPECT_EQ(counts, "192.168.1.10 2\n192.168.1.30 0\n");
  sh("iptables -F INPUT && ebtables -F");
}

TEST_F(PortalTest, LoadBalancerRestartWaitsForThePortalLock) {
  // Another netorchd holds /var/wifidoglock for 600 ms.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open_lock_file("/var/wifidoglock", false);
    char byte = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    usleep(600 * 1000);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  portal(kLocalPortal);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  waitpid(holder, nullptr, 0);
  double took = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  EXPECT_GE(took, 0.5);
  EXPECT_FALSE(devbox::shell_lines_starting("gatekeep_check.sh").empty());

  // Without the lock file: wifidog runs, but neither the load balancer nor
  // the watchdog is touched.
  ASSERT_EQ(unlink("/var/wifidoglock"), 0);
  devbox::clear_logs();
  testing::internal::CaptureStdout();
  portal(kLocalPortal);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(devbox::write_file("/var/wifidoglock", ""));
  EXPECT_NE(out.find("cannot open /var/wifidoglock!\n"), std::string::npos);
  EXPECT_EQ(portal_steps(), (Lines{"ebtables -F", "echo '0' > /proc/fast_nat", "wifidog "}));
}

TEST_F(PortalTest, RemoteWebFollowsItsSwitchAndTheMacTail) {
  sh("ip link set br0 address 00:11:22:aa:bb:cc");
  const Lines stop{"killall ngrok > /dev/null 2>&1", "killall tunnel_check.sh > /dev/null 2>&1"};
  const Lines start{"killall nimbus > /dev/null 2>&1",
                    "/sbin/ngrok -subdomain=aabbcc.remote -proto=http -config=/var/ngrok.cfg 80 > "
                    "/dev/null 2>&1 &",
                    "/usr/sbin/tunnel_check.sh > /dev/null 2>&1 &", "telnetd"};
  const struct {
    const char *wan_conf;
    bool on;
  } cases[] = {
      {"REMOTE_WEB_ENABLE=\"0\"\n", false},
      {"", false},
      {"REMOTE_WEB_ENABLE=\"1\"\n", true},
      {"REMOTE_WEB_ENABLE=\"2\"\n", true},
  };
  for (const auto &c : cases) {
    unlink(NGROK_CONF);
    devbox::clear_logs();
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", c.wan_conf));
    start_remote_web();
    Lines expected = stop;
    if (c.on) expected.insert(expected.end(), start.begin(), start.end());
    EXPECT_EQ(devbox::shell_lines(), expected) << c.wan_conf;
    EXPECT_EQ(
        devbox::read_file(NGROK_CONF),
        c.on ? "server_addr: \"tunnel.example.net:30002\"\r\ntrust_host_root_certs: false\r\n" : "")
        << c.wan_conf;
  }

  // Without br0 there is no MAC tail: an empty sub-domain would be shared by
  // every such device, so the tunnel is not started.
  ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", "REMOTE_WEB_ENABLE=\"1\"\n"));
  sh("ip link set br0 name brx");
  devbox::clear_logs();
  start_remote_web();
  sh("ip link set brx name br0");
  Lines without_tail = stop;
  without_tail.push_back(start[0]);
  EXPECT_EQ(devbox::shell_lines(), without_tail);

  // The tunnel file cannot be written: telnetd is stopped instead.
  unlink(NGROK_CONF);
  ASSERT_EQ(mkdir(NGROK_CONF, 0755), 0);
  devbox::clear_logs();
  start_remote_web();
  rmdir(NGROK_CONF);
  Lines unwritable = stop;
  unwritable.push_back(start[0]);
  unwritable.push_back("killall telnetd");
  EXPECT_EQ(devbox::shell_lines(), unwritable);
}

TEST(MacTail, LastThreeBytesInLowerCase) {
  DEVBOX_REQUIRED();
  sh("ip link set eth1 address 00:11:22:AA:BB:CC");
  char tail[16] = "";
  EXPECT_EQ(getIfMacTail("eth1", tail, 0), 0);
  EXPECT_STREQ(tail, "aabbcc");
  EXPECT_EQ(getIfMacTail("eth1", tail, 1), 0);
  EXPECT_STREQ(tail, "aa:bb:cc");
  EXPECT_EQ(getIfMacTail("nosuch0", tail, 0), -1);
  EXPECT_STREQ(tail, "aa:bb:cc");
}

}  // namespace
