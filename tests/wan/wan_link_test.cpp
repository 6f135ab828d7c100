// WAN bring-up in the device sandbox: the ports in and out of the real br0,
// addresses and MTUs on the real ports, udhcpc against a udhcpd in the peer
// namespace, the PPPoE options file read by Debian pppd's option parser, pid
// files, the load-balancing weights in wan.conf.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "testdb.h"
#include "wan_config.h"
#include "wan_link.h"
#include "wan_support.h"

using wan::sh;
using wan::write_config;

namespace {

// Fixture for tests that change the sandbox's real interfaces. SetUp resets the PolicyRoute table,
// the WAN name files, lan.conf and the logs, but not wan.conf, so a test that goes through the
// bring-up writes its own first. Addresses, MTUs and bridge membership set by one test are not
// undone either.
class WanLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    // The bring-up writes the policy routes: from an empty table.
    ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", {"PolicyRoute"}))
        << testdb::last_error();
    // Shared by every test of the process, because br0 outlives a single test and adding it a
    // second time would fail. The flag is set before the commands run, so a failed setup is not
    // tried again.
    static bool network = false;
    if (!network) {
      network = true;
      sh("ip link add br0 type bridge && ip link set eth0 master br0 && ip link set br0 up &&"
         " ip addr add 192.168.1.1/24 dev br0");
      sh("mkdir -p /etc/udhcpc /etc/ppp /usr/share/udhcpc");
      ASSERT_TRUE(devbox::add_settings("NO_WAN_CLOUD_PAUSE_MS=\"0\"\n"));
    }
    // Static routes take a WAN's interface from its name file, so a file left by an earlier test
    // would make that WAN look up.
    for (int n = 1; n <= WAN_COUNT; n++) unlink(("/var/wan" + std::to_string(n) + "_name").c_str());
    unlink("/var/config/lan.conf");
    devbox::clear_logs();
  }

  // Matches the bare program name or the name followed by a space. A plain prefix test would count
  // "nimbus_check.sh" as a call of "nimbus".
  static std::vector<std::string> calls_of(const std::string &program) {
    std::vector<std::string> found;
    for (const std::string &c : devbox::calls())
      if (c == program || c.rfind(program + " ", 0) == 0) found.push_back(c);
    return found;
  }
  // The kernel keeps one entry per bridge port under brif, so the existence of the path is the
  // answer. Without br0 the result is false as well.
  static bool in_br0(const std::string &port) {
    return access(("/sys/class/net/br0/brif/" + port).c_str(), F_OK) == 0;
  }
  static std::string sys_net(const std::string &port, const std::string &item) {
    // Values in sysfs end in a newline. It is stripped so that callers can compare with "1480"
    // rather than "1480\n".
    std::string v = devbox::read_file("/sys/class/net/" + port + "/" + item);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
};

// A process that is gone or only a zombie is not running.
bool running(pid_t pid) {
  std::string stat = devbox::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field of stat is the program name in parentheses, and that name may itself hold
  // spaces or a ')'. Searching from the end finds the real closing one: in "12 (pppd) S 1" the
  // state letter is two characters after it. When nothing could be read there is no ')' and the
  // process counts as gone.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// Starts `cmd` in the background with the real shell; its pid.
pid_t start_background(const std::string &cmd) {
  std::string out;
  // The command's own output goes to /dev/null, so only the number printed by echo reaches out. If
  // nothing is printed atoi gives 0, and running(0) is false because /proc has no entry 0.
  devbox::run(cmd + " >/dev/null 2>&1 & echo $!", &out);
  return static_cast<pid_t>(atoi(out.c_str()));
}

WanConfig record(int32_t type, const char *weight) {
  // Zero-filled, so the fields not set here are empty strings or 0. snprintf then cuts a weight
  // that is too long for its field and still terminates it.
  WanConfig r = {};
  r.conn_type = type;
  snprintf(r.bw_weight, sizeof r.bw_weight, "%s", weight);
  return r;
}

}  // namespace

// The active WANs share 100 in equal whole parts. For three of them 100 / 3 is 33 with 1 left
// over, and that 1 shows up only where WAN 1 is active: 34/33/0/33, but 0/33/33/33 with WAN 1
// bridged. The latter adds up to 99, so the sum alone cannot decide about a rewrite. Without the
// second condition, that a value changes, wan.conf would be written again at each bring-up.
TEST(WanWeights, RewrittenOnlyWhenTheSumIsNot100AndAValueChanges) {
  const int B = WAN_CONN_BRIDGED;
  const struct {
    int32_t types[WAN_COUNT];
    const char *weights[WAN_COUNT];
    bool rewrite;
    // Compared only when rewrite is true. The zeros in the other rows say nothing about what the
    // function leaves in its output array.
    int expect[WAN_COUNT];
  } cases[] = {
      {{0, B, 1, B}, {"70", "", "40", ""}, true, {50, 0, 50, 0}},
      {{0, 2, B, 1}, {"10", "10", "", "10"}, true, {34, 33, 0, 33}},
      {{0, 1, 2, B}, {"50", "30", "20", ""}, false, {0, 0, 0, 0}},  // adds up to 100
      {{B, 0, 1, 2}, {"", "33", "33", "33"}, false, {0, 0, 0, 0}},  // already the shares
      {{B, 0, 1, 2}, {"", "40", "30", "20"}, true, {0, 33, 33, 33}},
      {{0, 0, 0, 0}, {"", "", "", ""}, true, {25, 25, 25, 25}},  // missing keys
      {{1, B, B, B}, {"", "", "", ""}, true, {100, 0, 0, 0}},
      {{1, B, B, B}, {"100", "", "", ""}, false, {0, 0, 0, 0}},
      {{B, B, B, B}, {"", "", "", ""}, false, {0, 0, 0, 0}},      // no WAN active
      {{5, B, B, B}, {"abc", "", "", ""}, true, {100, 0, 0, 0}},  // type 5 counts as active
  };
  for (const auto &c : cases) {
    WanConfig recs[WAN_COUNT];
    for (int i = 0; i < WAN_COUNT; i++) recs[i] = record(c.types[i], c.weights[i]);
    // Left uninitialised on purpose of the check below: it is read only after the function
    // returned true.
    int weights[WAN_COUNT];
    bool rewrite = balance_wan_weights(recs, weights);
    // Label for a failing row, for example "70//40/" for the first one, where the empty parts are
    // the WANs without a weight.
    std::string what =
        std::string(c.weights[0]) + "/" + c.weights[1] + "/" + c.weights[2] + "/" + c.weights[3];
    EXPECT_EQ(rewrite, c.rewrite) << what;
    if (rewrite) {
      EXPECT_EQ(std::vector<int>(weights, weights + WAN_COUNT),
                std::vector<int>(c.expect, c.expect + WAN_COUNT))
          << what;
    }
  }
}

// With all four WANs bridged the device has no uplink of its own. The ports join br0, and the
// default route and the name servers come from lan.conf instead of from a link.
TEST_F(WanLinkTest, AllWansBridgedLeaveThroughTheLanGateway) {
  write_config("wan.conf",
               "CLOUD_ENABLE=\"1\"\nWAN1_CONN_TYPE=3\nWAN1_PHY_INF_NAME=eth1\n"
               "WAN2_CONN_TYPE=3\nWAN2_PHY_INF_NAME=eth4\nWAN3_CONN_TYPE=3\n"
               "WAN3_PHY_INF_NAME=eth3\nWAN4_CONN_TYPE=3\nWAN4_PHY_INF_NAME=eth2\n");
  write_config("lan.conf",
               "DEFAULT_GATEWAY=\"192.168.1.254\"\nBYPASS_DNS1=\"1.1.1.1\"\n"
               "BYPASS_DNS2=\"8.8.8.8\"\n");
  // Taken before the run, so that the comparison further down notices a rewrite of even one byte.
  std::string before = devbox::read_file("/var/config/wan.conf");
  wan::netorchd("wan");

  for (const char *port : {"eth1", "eth2", "eth3", "eth4"}) EXPECT_TRUE(in_br0(port)) << port;
  EXPECT_TRUE(wan::has_route("default via 192.168.1.254 dev br0"));
  EXPECT_EQ(devbox::read_file("/etc/resolv.conf"), "nameserver 1.1.1.1\nnameserver 8.8.8.8\n");
  // Nothing to rebalance: wan.conf stays as it is, but the configuration
  // client is still started.
  EXPECT_EQ(devbox::read_file("/var/config/wan.conf"), before);
  // The wait covers a start that is still under way when netorchd returns. Comparing the whole
  // list then demands exactly one call, without arguments.
  ASSERT_TRUE(devbox::wait_for_call("vaultctl"));
  EXPECT_EQ(calls_of("vaultctl"), std::vector<std::string>{"vaultctl"});
  EXPECT_TRUE(devbox::shell_lines_starting("echo '1' > /proc/fast_nat").empty());
  for (int n = 1; n <= WAN_COUNT; n++)
    EXPECT_EQ(devbox::read_file("/var/run/link" + std::to_string(n)), "0\n") << n;
  // The cloud client is restarted after the (scaled) pause.
  ASSERT_TRUE(devbox::wait_for_call("nimbus_check.sh"));
  // Only nimbus_check.sh is waited for, so this also relies on nimbus having been logged by the
  // time the check script shows up.
  EXPECT_EQ(calls_of("nimbus"), std::vector<std::string>{"nimbus"});
}

// One run covers four kinds of link. The weights 70, 40, 10 and 1 add up to 121, so they are
// replaced by 100 / 4 = 25 each. Port eth2 is put into br0 beforehand, since otherwise finding it
// outside the bridge afterwards would prove nothing about the bring-up.
TEST_F(WanLinkTest, BringUpRebalancesAndStartsEachLinkKind) {
  // WAN 1 static, WAN 3 DHCP, WAN 2 PPPoE, WAN 4 of an unknown type.
  sh("ip link set eth2 master br0");
  write_config("wan.conf",
               "WAN1_CONN_TYPE=0\nWAN1_PHY_INF_NAME=eth1\nWAN1_WAN_IP_ADDR=10.0.1.2\n"
               "WAN1_WAN_SUBNET_MASK=255.255.255.0\nWAN1_WAN_DEFAULT_GATEWAY=10.0.1.1\n"
               "WAN1_FIXED_IP_MTU_SIZE=1480\nWAN1_BW_WEIGHT=70\n"
               "WAN2_CONN_TYPE=2\nWAN2_PHY_INF_NAME=eth4\nWAN2_PPP_USER_NAME=u\n"
               "WAN2_PPP_PASSWORD=p\nWAN2_PPP_MTU_SIZE=1492\nWAN2_BW_WEIGHT=40\n"
               "WAN3_CONN_TYPE=1\nWAN3_PHY_INF_NAME=eth3\nWAN3_DHCP_MTU_SIZE=1400\n"
               "WAN3_BW_WEIGHT=10\n"
               "WAN4_CONN_TYPE=5\nWAN4_PHY_INF_NAME=eth2\nWAN4_WAN_CLONE_MAC=02:aa:bb:cc:dd:04\n"
               "WAN4_BW_WEIGHT=\"1\"\n");
  wan::netorchd("wan");

  // Also the baseline for the second run at the end of the test, which must leave exactly this
  // text.
  std::string conf = devbox::read_file("/var/config/wan.conf");
  for (const char *line : {"WAN1_BW_WEIGHT=\"25\"\n", "WAN2_BW_WEIGHT=\"25\"\n",
                           "WAN3_BW_WEIGHT=\"25\"\n", "WAN4_BW_WEIGHT=\"25\"\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
  ASSERT_TRUE(devbox::wait_for_call("vaultctl"));
  EXPECT_TRUE(devbox::shell_lines_starting("echo '1' > /proc/fast_nat").empty());

  // Static: address and MTU on the port, the link checker.
  EXPECT_FALSE(in_br0("eth1"));
  EXPECT_EQ(sys_net("eth1", "mtu"), "1480");
  std::string out;
  devbox::run("ip -4 -o addr show dev eth1", &out);
  EXPECT_NE(out.find("inet 10.0.1.2/24"), std::string::npos) << out;
  ASSERT_TRUE(devbox::wait_for_call("linkprobe"));
  // The checker gets the WAN's name, its port, and then address, mask and gateway as they stand in
  // wan.conf.
  EXPECT_EQ(calls_of("linkprobe"),
            std::vector<std::string>{"linkprobe wan1 eth1 10.0.1.2 255.255.255.0 10.0.1.1"});
  // DHCP: MTU, the client with its pid file and script.
  EXPECT_EQ(sys_net("eth3", "mtu"), "1400");
  ASSERT_TRUE(devbox::wait_for_call("udhcpc"));
  EXPECT_EQ(calls_of("udhcpc"), std::vector<std::string>{"udhcpc -i eth3 -p "
                                                         "/etc/udhcpc/udhcpc-wan3.pid -s "
                                                         "/usr/share/udhcpc/eth3.sh"});
  // PPPoE: pppd with its options file.
  ASSERT_TRUE(devbox::wait_for_call("pppd"));
  EXPECT_EQ(calls_of("pppd"), std::vector<std::string>{"pppd file /etc/ppp/options_wan2"});
  // Type 5: out of br0 with the cloned MAC, nothing started.
  EXPECT_FALSE(in_br0("eth2"));
  EXPECT_EQ(sys_net("eth2", "address"), "02:aa:bb:cc:dd:04");
  // The trailing space keeps each prefix to that program's own start commands, without longer
  // names that begin the same way.
  for (const char *bg : {"udhcpc ", "pppd ", "linkprobe "})
    for (const std::string &line : devbox::shell_lines_starting(bg))
      EXPECT_EQ(line.find("eth2"), std::string::npos) << line;
  // Background starts never keep netorchd's output open.
  for (const char *bg : {"udhcpc ", "pppd ", "linkprobe "})
    for (const std::string &line : devbox::shell_lines_starting(bg))
      EXPECT_NE(line.find(">/dev/null 2>&1 &"), std::string::npos) << line;

  // Weights that are already the shares are not written again.
  devbox::clear_logs();
  // The stored weights are now 25 four times, which adds up to 100. Here the configuration client
  // stays off without a rewrite, unlike the case with every WAN bridged, where it is started
  // although wan.conf is unchanged.
  wan::netorchd("wan");
  EXPECT_EQ(devbox::read_file("/var/config/wan.conf"), conf);
  EXPECT_TRUE(calls_of("vaultctl").empty());
}

// Three WANs are bridged, which leaves WAN 1 as the only active one. It has no port name in this
// wan.conf, so the expectation rests on the connection types alone.
TEST_F(WanLinkTest, OneActiveWanTurnsFastNatBackOn) {
  // (No WAN and four WANs active leave it off: the tests above.)
  write_config("wan.conf",
               "WAN1_CONN_TYPE=1\nWAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=3\nWAN4_CONN_TYPE=3\n");
  start_wans();
  // Comparing the whole list also fails if the line is run twice.
  EXPECT_EQ(devbox::shell_lines_starting("echo '1' > /proc/fast_nat"),
            std::vector<std::string>{"echo '1' > /proc/fast_nat"});
}

// A process may be killed only if its number is in one of this WAN's pid files and it still is the
// program that file belongs to. The two survivors each break one half of that: stale is named by
// the udhcpc file but is a sleep, and other_wan is a pppd but belongs to WAN 2.
TEST_F(WanLinkTest, RestartKillsOnlyTheLinksOwnProcesses) {
  write_config("wan.conf", "WAN1_CONN_TYPE=6\nWAN1_PHY_INF_NAME=eth1\n");
  // These files make the stub programs stay alive, so that there is something to kill. They are
  // read by each later start of a stub too, which is why the test removes them at its end.
  devbox::write_file("/run/devbox/stub-pppd.sleep", "30\n");
  devbox::write_file("/run/devbox/stub-linkprobe.sleep", "30\n");
  pid_t pppd = start_background("pppd");
  pid_t linkprobe = start_background("linkprobe");
  pid_t stale = start_background("sleep 30");  // reused the number of a gone udhcpc
  pid_t other_wan = start_background("pppd");
  // Checked before the restart. A process that had died by itself would otherwise pass as killed.
  ASSERT_TRUE(running(pppd) && running(linkprobe) && running(stale) && running(other_wan));
  devbox::write_file("/var/run/ppp_wan1.pid", std::to_string(pppd) + "\n");
  devbox::write_file("/var/run/linkprob-wan1.pid", std::to_string(linkprobe) + "\n");
  devbox::write_file("/etc/udhcpc/udhcpc-wan1.pid", std::to_string(stale) + "\n");
  devbox::write_file("/var/run/ppp_wan2.pid", std::to_string(other_wan) + "\n");
  devbox::write_file("/var/run/mwan3track-wan1.pid", "1\n");
  // The name file and the 1 in link1 are the traces of a link that was up. The restart has to
  // clear both.
  devbox::write_file("/var/wan1_name", "WAN1_IFNAME=eth1\n");
  devbox::write_file("/var/run/link1", "1\n");

  restart_wan(1);

  // A signal takes effect some time after it is sent, hence the wait. Its result is not used,
  // because the expectations that follow tell which of the two is still there.
  devbox::wait_until([&] { return !running(pppd) && !running(linkprobe); }, 1000, 20);
  EXPECT_FALSE(running(pppd));
  EXPECT_FALSE(running(linkprobe));
  EXPECT_TRUE(running(stale));
  EXPECT_TRUE(running(other_wan));
  EXPECT_EQ(devbox::read_file("/var/run/link1"), "0\n");
  EXPECT_EQ(access("/var/wan1_name", F_OK), -1);
  // The survivors are ended here, as they would otherwise run on into the next tests.
  kill(stale, SIGKILL);
  kill(other_wan, SIGKILL);
  unlink("/run/devbox/stub-pppd.sleep");
  unlink("/run/devbox/stub-linkprobe.sleep");
}

// Takes a value on either side of the range, a negative one and a word that is no number. WAN 1 is
// fully configured, so a number wrongly taken as valid would show up as commands in the log.
TEST_F(WanLinkTest, WanidOutsideOneToFourDoesNothing) {
  write_config("wan.conf", "WAN1_CONN_TYPE=1\nWAN1_PHY_INF_NAME=eth1\n");
  for (const char *arg : {"0", "abc", "5", "-1"}) {
    // Cleared for each argument, so that a failure is reported for the one that caused it.
    devbox::clear_logs();
    wan::netorchd(std::string("wanid ") + arg);
    EXPECT_TRUE(devbox::shell_lines().empty()) << arg;
    EXPECT_TRUE(devbox::calls().empty()) << arg;
  }
}

// A bad value stops only the steps that depend on it. A bad port name stops everything, as each
// later step needs the port. A bad gateway stops the static address but not the MTU. A bad MTU and
// clone MAC are left out, and the DHCP client starts all the same.
TEST_F(WanLinkTest, LinkStopsAtAValueThatFails) {
  const struct {
    const char *what;
    const char *conf;
    std::vector<std::string> lines;  // the shell lines after the port steps
  } cases[] = {
      {"port name",
       "WAN1_CONN_TYPE=0\nWAN1_PHY_INF_NAME=eth1;reboot\nWAN1_WAN_IP_ADDR=10.0.1.2\n",
       {}},
      {"static gateway, MTU kept",
       "WAN1_CONN_TYPE=0\nWAN1_PHY_INF_NAME=eth1\nWAN1_WAN_IP_ADDR=10.0.1.2\n"
       "WAN1_WAN_SUBNET_MASK=255.255.255.0\nWAN1_WAN_DEFAULT_GATEWAY=10.0.1.1 x\n"
       "WAN1_FIXED_IP_MTU_SIZE=1500\n",
       {"ifconfig eth1 mtu 1500"}},
      {"MTU and clone MAC",
       "WAN1_CONN_TYPE=1\nWAN1_PHY_INF_NAME=eth1\nWAN1_DHCP_MTU_SIZE=1500;reboot\n"
       "WAN1_WAN_CLONE_MAC=02:00:00:00:00:zz\n",
       {"udhcpc -i eth1 -p /etc/udhcpc/udhcpc-wan1.pid -s /usr/share/udhcpc/eth1.sh "
        ">/dev/null 2>&1 &"}},
  };
  for (const auto &c : cases) {
    devbox::clear_logs();
    write_config("wan.conf", c.conf);
    restart_wan(1);
    std::vector<std::string> after;
    bool past_port = false;
    for (const std::string &line : devbox::shell_lines()) {
      // Collecting comes before the flag is set, so "ifconfig eth1 up" itself is not part of the
      // result. The killall lines are dropped because they belong to stopping the old link, not to
      // the new one.
      if (past_port && line.rfind("killall", 0) != 0) after.push_back(line);
      if (line == "ifconfig eth1 up") past_port = true;
    }
    EXPECT_EQ(after, c.lines) << c.what;
    EXPECT_TRUE(devbox::shell_lines_starting("ifconfig eth1 hw ether").empty()) << c.what;
    // The label selects the case, and only "port name" contains "port". Another label with that
    // word would be held to this list too.
    if (strstr(c.what, "port")) {
      // With no usable port, just the clearing of the old state remains: the link mark, the check
      // script and the name file. No ifconfig line may appear.
      EXPECT_EQ(devbox::shell_lines(),
                (std::vector<std::string>{"echo \"0\" >/var/run/link1", "killall uplink_check.sh",
                                          "rm -f /var/wan1_name"}));
    }
  }
}

// ---- PPPoE options

namespace {

// Debian's pppd reads the file with its own option parser. It stops at the
// missing kernel support only after every option was taken, with status 1;
// an option or quoting error ends it with status 2 before that. The device's
// pppd knows "pidfile", Debian's does not: that line is left out of the copy.
int pppd_parse(const std::string &options, std::string *out) {
  devbox::write_file("/tmp/pppd-check", "");
  std::string copy;
  size_t start = 0;
  // Cuts off one line at a time together with its newline, so options must end in a newline, as
  // the text of both callers does. The loop ends when start has moved past the last one.
  while (start < options.size()) {
    size_t end = options.find('\n', start);
    std::string line = options.substr(start, end - start + 1);
    if (line.rfind("pidfile ", 0) != 0) copy += line;
    start = end + 1;
  }
  // The copy carries the password line, so it is readable by its owner only.
  devbox::write_file("/tmp/pppd-check", copy, 0600);
  // The full path reaches Debian's program, while a plain "pppd" starts the stub that only logs
  // its call.
  return devbox::run("/usr/libexec/devbox/real/pppd file /tmp/pppd-check dryrun", out);
}

}  // namespace

// Each value is put in single quotes, with a backslash before a quote or a backslash inside it:
// o'neil becomes 'o\'neil'. Characters such as $, # and " stay as they are, and $USER must come
// out as those five characters. The result is checked twice, byte for byte and by the parser.
TEST_F(WanLinkTest, PppoeOptionsFileAsPppdReadsIt) {
  ASSERT_EQ(access("/usr/libexec/devbox/real/pppd", X_OK), 0) << "package ppp";
  // The plug-in where the device has it: Debian's, so its options parse.
  sh("ln -sf $(ls /usr/lib/pppd/*/rp-pppoe.so | head -1) /bin/rp-pppoe.so");

  const struct {
    const char *user, *password, *service, *ac, *mtu;
    // The runs of spaces belong to the expected text. An empty service or access concentrator name
    // drops its option but keeps the spaces around it, whereas an empty user or password is still
    // written, as ''.
    const char *user_line, *password_line, *plugin_line;
  } cases[] = {
      {"alice", "secret", "", "", "1492", "user 'alice'", "password 'secret'",
       "plugin /bin/rp-pppoe.so     eth1"},
      {"o'neil", "a\\b c", "isp svc", "ac#1", "1492", "user 'o\\'neil'", "password 'a\\\\b c'",
       "plugin /bin/rp-pppoe.so rp_pppoe_service 'isp svc'   rp_pppoe_ac 'ac#1'   eth1"},
      {"$USER", "#x \"q\" $(reboot)", "", "it's", "1492", "user '$USER'",
       "password '#x \"q\" $(reboot)'", "plugin /bin/rp-pppoe.so   rp_pppoe_ac 'it\\'s'   eth1"},
      {"", "", "", "", "", "user ''", "password ''", "plugin /bin/rp-pppoe.so     eth1"},
  };
  for (const auto &c : cases) {
    WanConfig rec = {};
    rec.conn_type = WAN_CONN_PPPOE;
    snprintf(rec.phy_inf_name, sizeof rec.phy_inf_name, "eth1");
    snprintf(rec.ppp_user_name, sizeof rec.ppp_user_name, "%s", c.user);
    snprintf(rec.ppp_password, sizeof rec.ppp_password, "%s", c.password);
    snprintf(rec.ppp_service_name, sizeof rec.ppp_service_name, "%s", c.service);
    snprintf(rec.ppp_ac_name, sizeof rec.ppp_ac_name, "%s", c.ac);
    snprintf(rec.ppp_mtu_size, sizeof rec.ppp_mtu_size, "%s", c.mtu);
    // An earlier file readable by all: the new one is the owner's only.
    ASSERT_TRUE(devbox::write_file("/etc/ppp/options_wan1", "old\n", 0644));
    // The shell lines checked below must come from this case alone.
    devbox::clear_logs();
    start_wan_pppoe(rec, 1);

    // One setting feeds two options: "1492" gives "mtu 1492" and "mru 1492", and an empty one
    // leaves out both lines.
    std::string mtu = c.mtu[0] ? std::string("mtu ") + c.mtu + "\nmru " + c.mtu + "\n" : "";
    std::string expected = std::string(c.user_line) + "\n" + c.password_line +
                           "\ndebug\nnoauth\npidfile /var/run/ppp_wan1.pid\nnoipdefault\n"
                           "hide-password\ndefaultroute\npersist\nipcp-accept-remote\n"
                           "ipcp-accept-local\nnodetach\nusepeerdns\n" +
                           mtu +
                           "lcp-echo-interval 3600\nlcp-echo-failure 20\nktune\n"
                           "default-asyncmap nopcomp noaccomp\nnovj nobsdcomp nodeflate\n" +
                           c.plugin_line + "\n";
    std::string written = devbox::read_file("/etc/ppp/options_wan1");
    EXPECT_EQ(written, expected) << c.user;
    struct stat st;
    ASSERT_EQ(stat("/etc/ppp/options_wan1", &st), 0);
    // Writing into the existing file would have kept its mode 0644, so this fails unless the mode
    // is set or the file is replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.user;
    // The shell line is compared as written, with its two spaces after "file". The list of calls
    // used in the bring-up test shows the same start with one.
    EXPECT_EQ(devbox::shell_lines_starting("pppd "),
              std::vector<std::string>{"pppd file  /etc/ppp/options_wan1 >/dev/null 2>&1 &"});

    std::string out;
    EXPECT_EQ(pppd_parse(written, &out), 1) << out;
    EXPECT_NE(out.find("Plugin /bin/rp-pppoe.so loaded."), std::string::npos) << out;
    // The password never shows in a command line.
    for (const std::string &line : devbox::shell_lines())
      EXPECT_EQ(c.password[0] ? line.find(c.password) : std::string::npos, std::string::npos);
  }
  // The parser does catch a value written without quoting.
  std::string out;
  // The single quote in o'neil opens a quoted part that is never closed. Status 2 here shows that
  // the status 1 expected above is not simply what any file gets.
  EXPECT_EQ(pppd_parse("user o'neil\npassword x\nplugin /bin/rp-pppoe.so     eth1\n", &out), 2)
      << out;
}

// A pppd started without its new options file would run with old settings or none, so a failed
// write must end the start.
TEST_F(WanLinkTest, PppdIsNotStartedWithoutItsOptionsFile) {
  WanConfig rec = {};
  rec.conn_type = WAN_CONN_PPPOE;
  snprintf(rec.phy_inf_name, sizeof rec.phy_inf_name, "eth1");
  // /etc/ppp/options_wan1 cannot be replaced: a directory stands in its way.
  unlink("/etc/ppp/options_wan1");
  // mkdir needs the path free, hence the unlink before it. The file placed inside keeps the
  // directory from being removed as an empty one.
  ASSERT_EQ(mkdir("/etc/ppp/options_wan1", 0755), 0);
  ASSERT_TRUE(devbox::write_file("/etc/ppp/options_wan1/x", ""));
  start_wan_pppoe(rec, 1);
  EXPECT_TRUE(devbox::shell_lines_starting("pppd").empty());
  // Removed so that a later test can write its options file at this path again.
  sh("rm -r /etc/ppp/options_wan1");
}

// ---- DHCP client against a real server

TEST_F(WanLinkTest, DhcpWanGetsItsLeaseFromThePeer) {
  // The log of stub calls is not enough here, so the real client replaces the stub and has to
  // obtain a lease over the link between eth1 and peer1.
  ASSERT_TRUE(devbox::use_real("udhcpc"));
  sh("ip -n host1 addr add 10.0.1.1/24 dev peer1");
  ASSERT_TRUE(devbox::write_file("/tmp/peer-udhcpd.conf",
                                 "start 10.0.1.100\nend 10.0.1.110\ninterface peer1\n"
                                 "lease_file /tmp/peer-udhcpd.leases\n"
                                 "pidfile /tmp/peer-udhcpd.pid\noption subnet 255.255.255.0\n"
                                 "option router 10.0.1.1\noption dns 10.0.1.1\n"));
  ASSERT_TRUE(devbox::write_file("/tmp/peer-udhcpd.leases", ""));
  sh("ip netns exec host1 /usr/libexec/devbox/real/udhcpd /tmp/peer-udhcpd.conf");
  // The device's lease script hands the lease on; this one writes it down.
  ASSERT_TRUE(
      devbox::write_file("/usr/share/udhcpc/eth1.sh",
                         "#!/bin/sh\n"
                         "echo \"$1 $interface $ip $subnet $router $dns\" >>/tmp/lease.log\n",
                         0755));
  write_config("wan.conf", "WAN1_CONN_TYPE=1\nWAN1_PHY_INF_NAME=eth1\nWAN1_DHCP_MTU_SIZE=1400\n");

  auto bound = [] {
    int count = 0;
    for (const std::string &l : wan::lines_of(devbox::read_file("/tmp/lease.log")))
      if (l.rfind("bound eth1 10.0.1.1", 0) == 0) count++;
    return count;
  };
  auto client_pid = [] {
    return static_cast<pid_t>(atoi(devbox::read_file("/etc/udhcpc/udhcpc-wan1.pid").c_str()));
  };
  pid_t first = 0;
  // The second round restarts the link while the first client is still running. The lease log is
  // appended to, so the count has to grow by exactly one per round.
  for (int round = 1; round <= 2; round++) {
    wan::netorchd("wanid 1");
    devbox::wait_until([&] { return bound() >= round; }, 10000, 100);
    ASSERT_EQ(bound(), round) << devbox::read_file("/tmp/lease.log");
    // The count just asserted guarantees at least one line, so back() has something to return.
    std::string lease = wan::lines_of(devbox::read_file("/tmp/lease.log")).back();
    EXPECT_NE(lease.find(" 255.255.255.0 10.0.1.1 10.0.1.1"), std::string::npos) << lease;
    EXPECT_EQ(sys_net("eth1", "mtu"), "1400");
    // The pid file names the running client; a restart replaces it.
    devbox::wait_until([&] { return running(client_pid()); }, 1000, 20);
    pid_t pid = client_pid();
    EXPECT_TRUE(running(pid));
    // A live number could belong to another process that reused it, so the name is checked as
    // well.
    EXPECT_EQ(devbox::read_file("/proc/" + std::to_string(pid) + "/comm"), "udhcpc\n");
    if (round == 1) first = pid;
  }
  EXPECT_NE(client_pid(), first);
  // The restart must end the old client and not merely start a second one beside it on the same
  // port.
  EXPECT_FALSE(running(first));
  // Ends the client and the server in the peer namespace, so that neither goes on handling leases
  // during later tests.
  devbox::run("killall -9 udhcpc udhcpd");
}
