// The LAN bridge and the two DHCP servers in the device sandbox: the real
// bridge (brctl, ifconfig, its sysfs state), the servers' files byte for
// byte with the static leases of the private MariaDB, the recorded command
// lines, and which server instances are stopped and started.
#include "lan.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "lan_support.h"

using namespace lan;

namespace {

// These are compared with the recorded shell line character for character, so the doubled spaces
// count. The call log checked with wait_for_call holds the words after the shell has split them,
// so there the same command has single spaces.
const char kLanStart[] = "udhcpd  /var/udhcpd.conf  >/dev/null 2>&1 &";
const char kAddrStart[] = "udhcpd  -P 6767  /var/addrserver.conf  >/dev/null 2>&1 &";

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    load_empty_lease_table();
    devbox::run(
        "rm -rf /var/config/* /var/udhcpd.conf /var/udhcpd.leases /var/addrserver.conf "
        "/var/addrserver.leases /var/run/gw_dhcpd.pid /var/run/addrserver.pid");
    make_bridge("192.168.1.1/24");
    // Comes last, so that nothing done while preparing the sandbox shows up in the exact command
    // lists the tests compare.
    devbox::clear_logs();
  }
  // Runs after a failed ASSERT as well, so no helper outlives its test. The list still holds
  // servers that the code under test has already killed, so stop_process has to cope with a pid
  // that is gone.
  void TearDown() override {
    for (pid_t pid : started_) stop_process(pid);
  }
  // Stands for a server left by an earlier run: a live process that the given pid file names,
  // which the next start or stop is expected to kill.
  pid_t old_server(const char *pid_file) {
    pid_t pid = start_old_server(pid_file);
    started_.push_back(pid);
    return pid;
  }
  // A live process that is no DHCP server, for pid files whose number has been taken over by
  // something else.
  pid_t other_program() {
    pid_t pid = start_background("sleep 30", "sleep");
    started_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> started_;
};

// /var/udhcpd.conf of lan_conf() with the given router, the gateway's own
// lease (none when own_ip is empty) and the lines after "auto_time 1".
std::string lan_file(const std::string &router, const std::string &own_ip,
                     const std::string &leases = "") {
  // The router is written twice, as router and as DNS server. The gateway's own lease goes before
  // lease_file and the table's leases after auto_time; the comparison is of the whole text, so
  // these positions matter.
  std::string text =
      "interface br0 \n"
      "start 192.168.1.10\n"
      "end 192.168.1.20\n"
      "option subnet  255.255.255.0\n"
      "option router  " +
      router + "\noption dns  " + router + "\noption  lease  86400\n";
  if (!own_ip.empty()) text += std::string("static_lease  ") + kBridgeMac + "  " + own_ip + "\n";
  return text +
         "lease_file   /var/udhcpd.leases\n"
         "pidfile      /var/run/gw_dhcpd.pid\n"
         "auto_time 1\n" +
         leases;
}

const char kAddrFile[] =
    "interface br0:1 \n"
    "start 10.10.0.50\n"
    "end 10.10.0.60\n"
    "option subnet  255.255.255.0\n"
    "option router  10.10.0.1\n"
    "option dns  10.10.0.1\n"
    "option  lease  3600\n"
    "static_lease  02:00:00:00:0B:00  10.10.0.1\n"
    "lease_file   /var/addrserver.leases\n"
    "pidfile      /var/run/addrserver.pid\n"
    "auto_time 1\n";

// The kernel ends these values with a newline, which is why the expected texts read "1\n" or
// "400\n". The tests take an empty port_no to mean that eth0 is not in the bridge.
std::string sysfs(const std::string &path) { return devbox::read_file("/sys/class/net/" + path); }

bool has_alias_address(const std::string &cidr) {
  return output_of("ip -4 -o addr show dev br0 label br0:1").find("inet " + cidr) !=
         std::string::npos;
}

// A file that cannot be examined gives 0, which fails a comparison with 0644 just as a wrong mode
// does.
mode_t file_mode(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(LanTest, LanBringsUpTheBridgeAndStartsTheServer) {
  make_bridge("");
  write_config("lan.conf", lan_conf({{"STP_ENABLED", "1"}}));
  start_lan();
  // The whole log is compared, so an extra command fails as well as a missing one. The address is
  // set before the server's file is built, because the gateway's own lease is read from br0.
  const std::vector<std::string> expected = {
      "brctl addif br0  eth0 ",
      "ifconfig eth0 up",
      "brctl stp br0 1",
      "brctl setfd br0 4",
      "ifconfig br0 192.168.1.1 netmask 255.255.255.0",
      kLanStart,
  };
  EXPECT_EQ(devbox::shell_lines(), expected);
  EXPECT_EQ(sysfs("br0/brif/eth0/port_no").empty(), false);
  EXPECT_EQ(sysfs("br0/bridge/stp_state"), "1\n");
  EXPECT_EQ(sysfs("br0/bridge/forward_delay"), "400\n");
  EXPECT_NE(output_of("ip -4 -o addr show dev br0").find("inet 192.168.1.1/24"), std::string::npos);
  EXPECT_EQ(devbox::read_file(LAN_DHCPD_CONF), lan_file("192.168.1.1", "192.168.1.1"));
  EXPECT_EQ(file_mode(LAN_DHCPD_CONF), 0644u);
  // The command ends in "&", so start_lan() may return before the program has run; the call has to
  // be waited for.
  EXPECT_TRUE(devbox::wait_for_call("udhcpd /var/udhcpd.conf"));
}

// All rows run on the same bridge, which is not rebuilt between them, so each one starts from the
// state the last one left. The row with an empty value shows STP still on and 400 only because the
// row before it turned STP on. Reordering the rows changes the expected states.
TEST_F(LanTest, SpanningTreeFollowsStpEnabled) {
  struct Case {
    const char *stp;  // "-": no such key
    std::vector<std::string> lines;
    const char *state;
    const char *delay;  // centiseconds
  } cases[] = {
      {"1", {"brctl stp br0 1", "brctl setfd br0 4"}, "1\n", "400\n"},
      {"0", {"brctl stp br0 0", "brctl setfd br0 0"}, "0\n", "0\n"},
      {"1", {"brctl stp br0 1", "brctl setfd br0 4"}, "1\n", "400\n"},
      {"", {"brctl setfd br0 0"}, "1\n", "400\n"},  // stp on refuses a delay below 2 s
      {"0", {"brctl stp br0 0", "brctl setfd br0 0"}, "0\n", "0\n"},
      {"-", {"brctl setfd br0 0"}, "0\n", "0\n"},
      // Not a number: no stp command, and nothing of it reaches a shell.
      {"1;touch /tmp/stp", {"brctl setfd br0 4"}, "0\n", "400\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stp);
    // The DHCP server is switched off to leave the bridge commands alone in play.
    write_config("lan.conf", lan_conf({{"STP_ENABLED", c.stp}, {"DHCP_SERVER_ENABLED", "0"}}));
    devbox::clear_logs();
    start_lan();
    // The prefix "brctl s" takes in both stp and setfd but not addif, which is the same for each
    // row.
    EXPECT_EQ(devbox::shell_lines_starting("brctl s"), c.lines);
    EXPECT_EQ(sysfs("br0/bridge/stp_state"), c.state);
    EXPECT_EQ(sysfs("br0/bridge/forward_delay"), c.delay);
  }
  EXPECT_TRUE(file_missing("/tmp/stp"));
}

// SetUp has removed lan.conf. The port still joins, the forward delay falls to 0 and the alias is
// taken down, but no stp command, address or server follows.
TEST_F(LanTest, WithoutLanConfOnlyThePortJoinsTheBridge) {
  start_lan();
  start_addr_server();
  const std::vector<std::string> expected = {
      "brctl addif br0  eth0 ",
      "ifconfig eth0 up",
      "brctl setfd br0 0",
      "ifconfig br0:1 down",
  };
  EXPECT_EQ(devbox::shell_lines(), expected);
  EXPECT_FALSE(sysfs("br0/brif/eth0/port_no").empty());
  EXPECT_TRUE(file_missing(LAN_DHCPD_CONF));
  EXPECT_TRUE(file_missing(ADDR_DHCPD_CONF));
}

TEST_F(LanTest, RouterAndOwnLeaseFollowTheOperatingMode) {
  struct Case {
    int mode;
    const char *bridge;  // br0's address; "" none
    const char *router;
    const char *own_ip;  // "" no line of the gateway's own
  } cases[] = {
      {0, "192.168.1.1/24", "192.168.1.1", "192.168.1.1"},
      {1, "192.168.1.1/24", "192.168.1.254", "192.168.1.1"},
      // The bridge's current address, not the configured one.
      {0, "192.168.1.2/24", "192.168.1.1", "192.168.1.2"},
      // No address on br0: IP_ADDR stands in, except in bridge mode.
      {0, "", "192.168.1.1", "192.168.1.1"},
      {1, "", "192.168.1.254", ""},
  };
  write_config("lan.conf", lan_conf());
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.bridge);
    make_bridge(c.bridge);
    set_op_mode(c.mode);
    devbox::clear_logs();
    // The server is started on its own because start_lan() would first put IP_ADDR on br0 and undo
    // the address this case has set.
    start_lan_dhcpd();
    EXPECT_EQ(devbox::read_file(LAN_DHCPD_CONF), lan_file(c.router, c.own_ip));
    EXPECT_EQ(devbox::shell_lines_starting("udhcpd"), std::vector<std::string>{kLanStart});
  }
}

TEST_F(LanTest, StaticLeasesComeFromTheTableInAddressOrder) {
  struct Case {
    const char *name;
    std::vector<std::string> rows;  // (Id, Ip, Mac, IP_SUM)
    std::string leases;             // the lines after "auto_time 1"
  } cases[] = {
      {"none", {}, ""},
      {"two, Id against IP_SUM order",
       {"(1, '192.168.1.11', '66:77:88:99:AA:BB', 3232235787)",
        "(2, '192.168.1.10', '00:11:22:33:44:55', 3232235786)"},
       "static_lease  00:11:22:33:44:55  192.168.1.10\n"
       "static_lease  66:77:88:99:AA:BB  192.168.1.11\n"},
      {"bad rows are left out",
       {"(1, '192.168.1.12', '00-11-22-33-44-66', 1)",
        "(2, '192.168.1.13', '00:11:22:33:44:77', 2)",
        "(3, '192.168.1.14', '00:11:22:33:44:88;reboot', 3)",
        "(4, '192.168.1.300', '00:11:22:33:44:99', 4)",
        "(5, '192.168.1.15\nstart 10.0.0.1', '00:11:22:33:44:AA', 5)",
        "(6, NULL, '00:11:22:33:44:BB', 6)", "(7, '192.168.1.17', 'aa:bb:cc:dd:ee:ff', 7)"},
       "static_lease  00:11:22:33:44:77  192.168.1.13\n"
       "static_lease  aa:bb:cc:dd:ee:ff  192.168.1.17\n"},
  };
  write_config("lan.conf", lan_conf());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM UserDhcpServerStatic");
    for (const std::string &row : c.rows) sql("INSERT INTO UserDhcpServerStatic VALUES " + row);
    devbox::clear_logs();
    start_lan_dhcpd();
    EXPECT_EQ(devbox::read_file(LAN_DHCPD_CONF), lan_file("192.168.1.1", "192.168.1.1", c.leases));
    EXPECT_EQ(devbox::shell_lines_starting("udhcpd"), std::vector<std::string>{kLanStart});
  }
}

TEST_F(LanTest, AtMostFiveHundredStaticLeases) {
  // 501 rows, Ids in reverse of their address order: the first 500 by
  // IP_SUM are written, the highest address is dropped.
  std::string values, leases;
  for (int i = 0; i < 501; i++) {
    char ip[20], mac[20];
    snprintf(ip, sizeof ip, "10.1.%d.%d", i / 250, i % 250 + 1);
    snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", i / 256, i % 256);
    values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(1000 - i) + ", '" + ip +
              "', '" + mac + "', " + std::to_string(167837696 + i) + ")";
    if (i < 500) leases += std::string("static_lease  ") + mac + "  " + ip + "\n";
  }
  sql("INSERT INTO UserDhcpServerStatic VALUES " + values);
  write_config("lan.conf", lan_conf());
  start_lan_dhcpd();
  EXPECT_EQ(devbox::read_file(LAN_DHCPD_CONF), lan_file("192.168.1.1", "192.168.1.1", leases));
  EXPECT_EQ(devbox::shell_lines_starting("udhcpd"), std::vector<std::string>{kLanStart});
}

TEST_F(LanTest, LanServerStaysStoppedWhenAValueItNeedsFails) {
  struct Case {
    const char *name;
    Values changes;
    int mode;
    bool started;
  } cases[] = {
      {"pool start", {{"DHCP_CLIENT_START", "192.168.1"}}, 0, false},
      {"no pool start", {{"DHCP_CLIENT_START", "-"}}, 0, false},
      {"pool end", {{"DHCP_CLIENT_END", "192.168.1.20;reboot"}}, 0, false},
      {"reversed pool",
       {{"DHCP_CLIENT_START", "192.168.1.20"}, {"DHCP_CLIENT_END", "192.168.1.10"}},
       0,
       false},
      {"subnet", {{"SUBNET_MASK", ""}}, 0, false},
      {"router of mode 0", {{"IP_ADDR", "192.168.1.1 "}}, 0, false},
      {"router of mode 1", {{"DEFAULT_GATEWAY", "-"}}, 1, false},
      {"disabled", {{"DHCP_SERVER_ENABLED", "0"}}, 0, false},
      {"DEFAULT_GATEWAY is not used in mode 0", {{"DEFAULT_GATEWAY", "-"}}, 0, true},
      {"pool across an octet",
       {{"DHCP_CLIENT_START", "192.168.1.200"},
        {"DHCP_CLIENT_END", "192.168.2.10"},
        {"SUBNET_MASK", "255.255.0.0"}},
       0,
       true},
      {"lease time is left out", {{"DHCP_CLIENT_LEASE_TIME", "1d"}}, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_config("lan.conf", lan_conf(c.changes));
    set_op_mode(c.mode);
    pid_t old = old_server(LAN_DHCPD_PID);
    devbox::write_file(LAN_DHCPD_CONF, "old\n");
    devbox::write_file(LAN_DHCPD_LEASES, "old\n");
    devbox::clear_logs();
    testing::internal::CaptureStdout();
    start_lan_dhcpd();
    std::string out = testing::internal::GetCapturedStdout();

    // The kill is given time to take effect, since the process need not be gone when the call
    // returns.
    EXPECT_TRUE(gone_soon(old));
    EXPECT_TRUE(file_missing(LAN_DHCPD_LEASES));
    std::vector<std::string> starts = devbox::shell_lines_starting("udhcpd");
    std::string conf = devbox::read_file(LAN_DHCPD_CONF);
    if (c.started) {
      EXPECT_EQ(starts, std::vector<std::string>{kLanStart});
      // The file held just "old" before the call, so a pool line proves that it was written anew.
      EXPECT_NE(conf.find("start "), std::string::npos);
      // A lease time that is not a number costs the file its lease line but does not stop the
      // server.
      EXPECT_EQ(conf.find("option  lease  1d"), std::string::npos);
    } else {
      EXPECT_TRUE(starts.empty());
      EXPECT_TRUE(file_missing(LAN_DHCPD_CONF));
    }
    // A server that is enabled but cannot run says why.
    if (!c.started && c.changes.count("DHCP_SERVER_ENABLED") == 0) {
      EXPECT_NE(out.find("LAN DHCP server not started"), std::string::npos) << out;
    }
  }
}

// The alias is taken down first both when the server is enabled and when it is disabled, so an
// address from an earlier run cannot stay behind.
TEST_F(LanTest, AddressServerOnAndOff) {
  write_config("lan.conf", lan_conf());
  start_addr_server();
  std::vector<std::string> expected = {
      "ifconfig br0:1 down",
      "ifconfig br0:1 10.10.0.1 netmask 255.255.255.0",
      kAddrStart,
  };
  EXPECT_EQ(devbox::shell_lines(), expected);
  EXPECT_TRUE(has_alias_address("10.10.0.1/24"));
  EXPECT_EQ(devbox::read_file(ADDR_DHCPD_CONF), kAddrFile);
  EXPECT_EQ(file_mode(ADDR_DHCPD_CONF), 0644u);
  EXPECT_TRUE(devbox::wait_for_call("udhcpd -P 6767 /var/addrserver.conf"));

  // SetUp removed the pid file, so the first list has no kill. This server puts one in place, and
  // the second list must kill it before its files are removed.
  pid_t old = old_server(ADDR_DHCPD_PID);
  devbox::write_file(ADDR_DHCPD_LEASES, "old\n");
  write_config("lan.conf", lan_conf({{"ADDR_SERVER_ENABLE", "0"}}));
  devbox::clear_logs();
  start_addr_server();
  expected = {
      "ifconfig br0:1 down",
      "kill -9 " + std::to_string(old),
      "rm -f /var/addrserver.conf",
      "rm -f /var/addrserver.leases",
  };
  EXPECT_EQ(devbox::shell_lines(), expected);
  EXPECT_TRUE(gone_soon(old));
  EXPECT_FALSE(has_alias_address("10.10.0.1/24"));
  EXPECT_TRUE(file_missing(ADDR_DHCPD_CONF));
  EXPECT_TRUE(file_missing(ADDR_DHCPD_LEASES));
}

// The alias needs a valid address and subnet, while the server needs the pool and port as well. A
// bad port or pool therefore leaves br0:1 up with nothing serving on it.
TEST_F(LanTest, AddressServerNeedsItsAddressSubnetPoolAndPort) {
  struct Case {
    const char *name;
    Values changes;
    bool alias;  // br0:1 gets its address
    bool started;
  } cases[] = {
      {"port 0", {{"ADDR_SERVER_PORT", "0"}}, true, false},
      {"port too big", {{"ADDR_SERVER_PORT", "70000"}}, true, false},
      {"port with shell text", {{"ADDR_SERVER_PORT", "67;touch /tmp/port"}}, true, false},
      {"no port", {{"ADDR_SERVER_PORT", "-"}}, true, false},
      {"address", {{"ADDR_SERVER_IP", "10.10.0"}}, false, false},
      {"subnet", {{"ADDR_SERVER_SUBNET", "255.255.255.0 "}}, false, false},
      {"reversed pool",
       {{"ADDR_SERVER_START_IP", "10.10.0.60"}, {"ADDR_SERVER_END_IP", "10.10.0.50"}},
       true,
       false},
      {"pool end", {{"ADDR_SERVER_END_IP", "-"}}, true, false},
      {"lease time is left out", {{"ADDR_SERVER_LEASE", "$(id)"}}, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_config("lan.conf", lan_conf(c.changes));
    devbox::clear_logs();
    testing::internal::CaptureStdout();
    start_addr_server();
    std::string out = testing::internal::GetCapturedStdout();
    // Each run takes the alias down before anything else, so the address of an earlier case cannot
    // be mistaken for this one's.
    EXPECT_EQ(has_alias_address("10.10.0.1/24"), c.alias);
    EXPECT_EQ(devbox::shell_lines_starting("udhcpd").size(), c.started ? 1u : 0u);
    EXPECT_EQ(file_missing(ADDR_DHCPD_CONF), !c.started);
    if (c.started) {
      std::string conf = devbox::read_file(ADDR_DHCPD_CONF);
      EXPECT_EQ(conf.find("option  lease"), std::string::npos) << conf;
    } else {
      EXPECT_NE(out.find("address server not started"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(file_missing("/tmp/port"));
}

// A server must not be launched on a file that could not be written, and the failure has to name
// that file on standard output.
TEST_F(LanTest, NoServerStartsWhenItsFileCannotBeWritten) {
  struct Case {
    const char *conf;
    void (*start)();
  } cases[] = {{LAN_DHCPD_CONF, start_lan_dhcpd}, {ADDR_DHCPD_CONF, start_addr_dhcpd}};
  write_config("lan.conf", lan_conf());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    // A directory in the file's place: neither rm -f nor a rename replaces it.
    ASSERT_EQ(devbox::run(std::string("mkdir -p ") + c.conf + "/x"), 0);
    devbox::clear_logs();
    testing::internal::CaptureStdout();
    c.start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(devbox::shell_lines_starting("udhcpd").empty());
    EXPECT_NE(out.find(std::string("cannot write ") + c.conf), std::string::npos) << out;
    // The last dot in each pattern needs one more character after the name, so this counts
    // leftovers such as a temporary file with a suffix and not the directory put there above.
    EXPECT_EQ(output_of("ls /var | grep -c -e '^udhcpd.conf.' -e '^addrserver.conf.'"), "0\n");
    devbox::run(std::string("rm -rf ") + c.conf);
  }
}

TEST_F(LanTest, PidFileKillsOnlyTheServerItNames) {
  struct Case {
    const char *pid_file;
    void (*start)();
  } servers[] = {{LAN_DHCPD_PID, start_lan_dhcpd}, {ADDR_DHCPD_PID, start_addr_dhcpd}};
  // With both servers disabled the start functions do just their stopping half, so no new server
  // blurs the result.
  write_config("lan.conf", lan_conf({{"DHCP_SERVER_ENABLED", "0"}, {"ADDR_SERVER_ENABLE", "0"}}));
  for (const Case &s : servers) {
    SCOPED_TRACE(s.pid_file);
    pid_t server = old_server(s.pid_file);
    devbox::clear_logs();
    s.start();
    EXPECT_EQ(devbox::shell_lines_starting("kill"),
              std::vector<std::string>{"kill -9 " + std::to_string(server)});
    EXPECT_TRUE(gone_soon(server));

    // A stale file whose number now belongs to another program.
    pid_t other = other_program();
    devbox::write_file(s.pid_file, std::to_string(other) + "\n");
    devbox::clear_logs();
    s.start();
    EXPECT_TRUE(devbox::shell_lines_starting("kill").empty());
    // Nothing signals that a kill did not happen, so a stray one gets 50 ms to take effect before
    // the process is checked.
    usleep(50000);
    EXPECT_TRUE(process_running(other));
  }
}

// Unlike the tests above, this one runs the netorchd program itself, so it covers the step from
// the command word to the functions they call directly. The first line shows which function ran;
// the herald line must come last, after the network work is done.
TEST_F(LanTest, CommandsSignalTheCloudClientWhenItIsOn) {
  struct Case {
    const char *word;
    const char *cloud;
    const char *first_line;
  } cases[] = {
      {"lan", "1", "brctl addif br0  eth0 "},
      {"lan", "0", "brctl addif br0  eth0 "},
      {"apaddrsev", "1", "ifconfig br0:1 down"},
      {"apaddrsev", "", "ifconfig br0:1 down"},
  };
  write_config("lan.conf", lan_conf());
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.word) + " cloud " + c.cloud);
    write_config("wan.conf", std::string("CLOUD_ENABLE=\"") + c.cloud + "\"\n");
    devbox::clear_logs();
    std::string out;
    EXPECT_EQ(devbox::run(std::string(NETORCHD_BIN) + " " + c.word, &out), 0) << out;
    std::vector<std::string> lines = devbox::shell_lines();
    // Has to be an ASSERT, because front() and back() below are undefined on an empty list.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first_line);
    bool cloud = std::string(c.cloud) == "1";
    EXPECT_EQ(lines.back() == "/bin/herald 5 5", cloud) << lines.back();
    // Together with the check of the last line, this rules out a second signal earlier in the run.
    EXPECT_EQ(devbox::shell_lines_starting("/bin/herald").size(), cloud ? 1u : 0u);
  }
}
