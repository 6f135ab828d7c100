// WAN connect events in the device sandbox: a real busybox udhcpc on eth1
// against a udhcpd in host1 whose lease script runs the real netorchd; PPP
// over a veth named ppp0; the resolver, status file, routes (real ip
// route), MASQUERADE and link flag that follow; events that are refused
// before the lock; the lock that orders events.
//
//   WAN 1: eth1, peer1 10.0.5.1/24 in host1 (DHCP server, two routers)
//   PPP:   ppp0 10.0.7.2 <-> pppx 10.0.7.1 (a veth pair)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "connect.h"
#include "devbox.h"
#include "if_helpers.h"

namespace {

using Lines = std::vector<std::string>;

void sh(const std::string &cmd) { ASSERT_EQ(devbox::run(cmd), 0) << cmd; }

// The buffer starts empty, so a key that is not found reads as empty text and an expectation on it
// fails with a clear difference.
std::string status_value(const std::string &key) {
  char value[256] = "";
  read_config_key("/var/wan1_name", key.c_str(), value, sizeof value);
  return value;
}

std::string routes() {
  std::string out;
  devbox::run("ip route show", &out);
  return out;
}

// Uses the monotonic clock, which does not jump when the time of day is set. The nanosecond part
// may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
double seconds_since(const timespec &t0) {
  timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// Another process holds /var/filelock for `ms` milliseconds; returns its pid
// once it holds the lock.
pid_t hold_event_lock(int ms) {
  // The pipe carries one byte from the child: 'y' once it has the lock, 'n' if it could not open
  // it. The parent blocks on the read, so a test never starts its event before the lock is taken.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open_lock_file("/var/filelock", false);
    char byte = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    usleep(ms * 1000);
    // The lock is never released by hand; it goes when the process ends and the kernel closes its
    // descriptor. _exit also keeps the child from running the test program's exit handlers.
    _exit(0);
  }
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1 || byte != 'y') return -1;
  close(ready[0]);
  close(ready[1]);
  return pid;
}

// Calls the event entry point in this process with the argument layout of the command line:
// args[0] becomes argv[2], and an empty list gives a count of 2. The list is taken by value
// because argv needs writable text, which must live until the call returns.
int dispatch(std::vector<std::string> args) {
  std::vector<char *> argv;
  static std::string name = "netorchd", word = "connect";
  argv.push_back(&name[0]);
  argv.push_back(&word[0]);
  for (std::string &a : args) argv.push_back(&a[0]);
  dispatch_connect(static_cast<int>(argv.size()), argv.data());
  return 0;
}

// The base record: WAN 1 is a DHCP client on eth1 and the other three are bridged. Tests put their
// own keys in front of it rather than editing it.
const char kWanConf[] =
    "WAN1_CONN_TYPE=\"1\"\nWAN1_PHY_INF_NAME=\"eth1\"\nWAN1_DNS_MODE=\"0\"\n"
    "WAN1_DNS_PRIORITY=\"1\"\nWAN1_BW_WEIGHT=\"100\"\n"
    "WAN2_CONN_TYPE=\"3\"\nWAN3_CONN_TYPE=\"3\"\nWAN4_CONN_TYPE=\"3\"\n";

// The bridge and the peer's address are made once for the whole suite; the WAN record, resolver,
// status file, and eth1's addresses and routes are reset before each test. Tests then feed in an
// event and read the results back from files, routes and iptables.
class ConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!devbox::in_devbox()) return;
    devbox::add_settings(
        "CONNECT_STOP_PAUSE_MS=\"0\"\nPORTAL_START_PAUSE_MS=\"0\"\n"
        "MWAN3_RESTART_PAUSE_MS=\"0\"\nFIREWALL_STOP_PAUSE_MS=\"0\"\n");
    // Joined with && so that a step runs only if the ones before it worked. peer1 is the far end
    // of eth1, inside host1's network namespace.
    devbox::run(
        "ip link add br0 type bridge && ip link set br0 up &&"
        " ip addr add 192.168.1.1/24 dev br0 && ip link set eth0 master br0 &&"
        " ip netns exec host1 ip addr add 10.0.5.1/24 dev peer1");
  }

  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", kWanConf));
    ASSERT_TRUE(devbox::write_file("/etc/resolv.conf", ""));
    // A status file from an earlier test would satisfy checks on this one, and some tests expect
    // that none exists.
    unlink("/var/wan1_name");
    // Flushes only routes marked proto static, the mark the expected WAN routes carry, so an
    // earlier default route cannot be taken for a new one.
    devbox::run("ip addr flush dev eth1; ip route flush table main proto static");
    devbox::clear_logs();
  }
};

TEST_F(ConnectTest, DhcpLeaseFromARealServerBringsTheLinkUp) {
  // The peer's server names two routers and two name servers; its client
  // here is the real udhcpc, whose script reports the lease to netorchd.
  ASSERT_TRUE(devbox::write_file("/tmp/peer-udhcpd.conf",
                                 "interface peer1\nstart 10.0.5.100\nend 10.0.5.100\n"
                                 "option subnet 255.255.255.0\noption router 10.0.5.1 10.0.5.254\n"
                                 "option dns 10.0.5.53 10.0.5.54\n"
                                 "lease_file /tmp/peer.leases\npidfile /tmp/peer-udhcpd.pid\n"));
  sh("touch /tmp/peer.leases && ip netns exec host1 /usr/libexec/devbox/real/udhcpd"
     " /tmp/peer-udhcpd.conf");
  sh("mkdir -p /usr/share/udhcpc");
  // udhcpc also calls its script for other events, such as deconfig before it has a lease; those
  // end at the first line. The quotes keep a list of routers or name servers in one argument each.
  // The output is kept in a file to explain a failure.
  ASSERT_TRUE(
      devbox::write_file("/usr/share/udhcpc/eth1.sh",
                         std::string("#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n") +
                             "exec " NETORCHD_BIN
                             " connect dhcp \"$interface\" \"$ip\" \"$subnet\" \"$router\" \"$dns\""
                             " >/tmp/connect.out 2>&1\n",
                         0755));
  // -q ends the client once it has a lease and its script has run; -n ends it with an error if
  // none comes after five tries. So the checks below can follow directly without waiting.
  sh("/usr/libexec/devbox/real/udhcpc -i eth1 -s /usr/share/udhcpc/eth1.sh -q -n -t 5 -T 1"
     " >/dev/null 2>&1");

  EXPECT_EQ(status_value("WAN1_IFNAME"), "eth1") << devbox::read_file("/tmp/connect.out");
  EXPECT_EQ(status_value("WAN1_IP"), "10.0.5.100");
  EXPECT_EQ(status_value("WAN1_SUBNET"), "255.255.255.0");
  EXPECT_EQ(status_value("WAN1_GATEWAY"), "10.0.5.1");
  EXPECT_EQ(status_value("WAN1_DNS"), "10.0.5.53 10.0.5.54");
  EXPECT_EQ(devbox::read_file("/etc/resolv.conf"), "nameserver 10.0.5.53\nnameserver 10.0.5.54\n");
  std::string r = routes();
  EXPECT_NE(r.find("default via 10.0.5.1 dev eth1 proto static src 10.0.5.100 metric 11"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("10.0.5.0/24 dev eth1 proto static scope link metric 11"), std::string::npos)
      << r;
  EXPECT_TRUE(devbox::iptables_has("nat", "POSTROUTING -o eth1 -j MASQUERADE"));
  EXPECT_EQ(devbox::read_file("/var/run/link1"), "1\n");
  // The portal and cloud clients were stopped around the rebuild.
  EXPECT_FALSE(devbox::shell_lines_starting("killall -15 wifidog").empty());
  // A network namespace does not separate processes, so this reaches the server in host1, which
  // would otherwise outlive the test.
  devbox::run("killall -9 udhcpd");
}

TEST_F(ConnectTest, PppEventReportsThePeerAndOnlyRealServers) {
  // Both ends of the pair stay in this namespace. The /32 addresses with a peer imitate a
  // point-to-point link, where no subnet is shared.
  sh("ip link add ppp0 type veth peer name pppx && ip link set pppx up && ip link set ppp0 up &&"
     " ip addr add 10.0.7.1/32 peer 10.0.7.2/32 dev pppx &&"
     " ip addr add 10.0.7.2/32 peer 10.0.7.1/32 dev ppp0");
  sh("mkdir -p /etc/ppp");
  ASSERT_TRUE(devbox::write_file("/etc/ppp/resolv_wan1.conf",
                                 "nameserver 10.0.7.53\n# nameserver 6.6.6.6\nsearch isp.example\n"
                                 "nameserver 10.0.7.54 ; reboot\nnameserver 10.0.7.55\n"));
  ASSERT_TRUE(devbox::write_file("/etc/resolv.conf", "nameserver 10.0.7.53\n"));
  for (int run = 0; run < 2; run++) Wan_Connect_ppp("ppp0", "eth1", "10.0.7.2", "10.0.7.1");

  char mac[20] = "";
  ASSERT_EQ(getIfMac("eth1", mac, 1), 0);
  EXPECT_EQ(status_value("WAN1_IFNAME"), "ppp0");
  EXPECT_EQ(status_value("WAN1_MAC"), mac);  // the port's, not the ppp link's
  EXPECT_EQ(status_value("WAN1_IP"), "10.0.7.2");
  EXPECT_EQ(status_value("WAN1_SUBNET"), "255.255.255.255");
  EXPECT_EQ(status_value("WAN1_GATEWAY"), "10.0.7.1");
  // Each server is written with a space on both sides, which makes two spaces between them and one
  // at either end.
  EXPECT_EQ(status_value("WAN1_DNS"), " 10.0.7.53  10.0.7.55 ");
  EXPECT_EQ(devbox::read_file("/etc/resolv.conf"), "nameserver 10.0.7.53\nnameserver 10.0.7.55\n");
  EXPECT_NE(routes().find("default via 10.0.7.1 dev ppp0 proto static src 10.0.7.2 metric 11"),
            std::string::npos)
      << routes();
  EXPECT_TRUE(devbox::iptables_has("nat", "POSTROUTING -o ppp0 -j MASQUERADE"));
  // Deleting one end of a veth pair removes the other too.
  sh("ip link del ppp0");
}

TEST_F(ConnectTest, ResolverFollowsTheDnsModes) {
  const struct {
    const char *what;
    const char *wan_extra;  // keys ahead of the base record (the first wins)
    const char *resolv;     // /etc/resolv.conf before
    std::vector<std::string> event;
    const char *resolv_after;
    const char *status_dns;
    int runs;
  } cases[] = {
      {"manual DNS1 only replaces the resolver",
       "WAN1_DNS_MODE=\"1\"\nWAN1_DNS1=\"1.1.1.1\"\nWAN1_DNS2=\"\"\n",
       "nameserver 9.9.9.9\n",
       {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "10.0.5.53"},
       "nameserver 1.1.1.1\n",
       "1.1.1.1 ",
       1},
      {"manual mode without servers takes the event's",
       "WAN1_DNS_MODE=\"1\"\nWAN1_DNS1=\"0.0.0.0\"\nWAN1_DNS2=\"\"\n",
       "",
       {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "10.0.5.53 10.0.5.54"},
       "nameserver 10.0.5.53\nnameserver 10.0.5.54\n",
       "10.0.5.53 10.0.5.54",
       1},
      {"a look-alike line is not the server",
       "",
       "nameserver 11.1.1.10",
       {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "1.1.1.1"},
       "nameserver 11.1.1.10\nnameserver 1.1.1.1\n",
       "1.1.1.1",
       2},
      {"present servers are not added again",
       "",
       "nameserver 10.0.5.53\n",
       {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "10.0.5.53"},
       "nameserver 10.0.5.53\n",
       "10.0.5.53",
       2},
      {"an empty DNS text adds nothing",
       "",
       "nameserver 9.9.9.9\n",
       {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", ""},
       "nameserver 9.9.9.9\n",
       "",
       1},
      {"two routers: the first is the gateway",
       "",
       "",
       {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1 10.0.5.254", "10.0.5.53"},
       "nameserver 10.0.5.53\n",
       "10.0.5.53",
       1},
      {"static DNS2 alone is appended",
       "WAN1_CONN_TYPE=\"0\"\nWAN1_DNS1=\"\"\nWAN1_DNS2=\"8.8.8.8\"\n"
       "WAN1_WAN_IP_ADDR=\"10.0.5.100\"\nWAN1_WAN_SUBNET_MASK=\"255.255.255.0\"\n"
       "WAN1_WAN_DEFAULT_GATEWAY=\"10.0.5.1\"\n",
       "nameserver 9.9.9.9\n",
       {"static", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1"},
       "nameserver 9.9.9.9\nnameserver 8.8.8.8\n",
       " 8.8.8.8",
       2},
  };
  for (const auto &c : cases) {
    // Written anew for each row, so that no key of the row before remains.
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", std::string(c.wan_extra) + kWanConf));
    ASSERT_TRUE(devbox::write_file("/etc/resolv.conf", c.resolv));
    // Repeated events must not pile up lines.
    for (int run = 0; run < c.runs; run++) dispatch(c.event);
    EXPECT_EQ(devbox::read_file("/etc/resolv.conf"), c.resolv_after) << c.what;
    EXPECT_EQ(status_value("WAN1_DNS"), c.status_dns) << c.what;
    EXPECT_EQ(status_value("WAN1_GATEWAY"), "10.0.5.1") << c.what;
  }
}

TEST_F(ConnectTest, StaticEventRoutesByTheEventAndReportsTheRecord) {
  ASSERT_TRUE(devbox::write_file(
      "/var/config/wan.conf",
      std::string(
          "WAN1_CONN_TYPE=\"0\"\nWAN1_WAN_IP_ADDR=\"10.0.5.100\"\n"
          "WAN1_WAN_SUBNET_MASK=\"255.255.255.0\"\nWAN1_WAN_DEFAULT_GATEWAY=\"10.0.5.1\"\n") +
          kWanConf));
  // The link's addressing is in place (the bring-up set it); the event
  // names another network than the record.
  sh("ip addr add 10.0.6.100/24 dev eth1");
  // The kernel refuses a route whose source address is not set on the machine, hence the address
  // added just above.
  dispatch({"static", "eth1", "10.0.6.100", "255.255.255.0", "10.0.6.1"});
  std::string r = routes();
  EXPECT_NE(r.find("default via 10.0.6.1 dev eth1 proto static src 10.0.6.100 metric 11"),
            std::string::npos)
      << r;
  // The route followed the event's 10.0.6.x network, while the status file shows the configured
  // address and gateway.
  EXPECT_EQ(status_value("WAN1_IP"), "10.0.5.100");
  EXPECT_EQ(status_value("WAN1_GATEWAY"), "10.0.5.1");
  EXPECT_EQ(status_value("WAN1_IFNAME"), "eth1");
}

// A malformed event, or one for a port that is no WAN port, is dropped
// before the lock: it returns at once while another event holds the lock.
TEST_F(ConnectTest, MalformedEventsAreIgnoredBeforeTheLock) {
  // Most rows spoil one value of an otherwise valid event, such as the octet 256, a trailing space
  // in the mask or an empty router. Several carry a shell command that must never run. The empty
  // row leaves just the program name and the word connect.
  const std::vector<std::string> cases[] = {
      {"DHCP", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", ""},
      {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1"},  // a value short
      {"dhcp", "eth1", "10.0.5.256", "255.255.255.0", "10.0.5.1", ""},
      {"dhcp", "eth1;reboot", "10.0.5.100", "255.255.255.0", "10.0.5.1", ""},
      {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "", ""},
      {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "10.0.5.53;reboot"},
      {"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1 $(reboot)", ""},
      {"dhcp", "eth0", "10.0.5.100", "255.255.255.0", "10.0.5.1", ""},  // the LAN port
      {"dhcp", "br0", "10.0.5.100", "255.255.255.0", "10.0.5.1", ""},
      {"ppp", "ppp0", "eth0", "10.0.7.2", "10.0.7.1"},
      {"ppp", "ppp0", "eth1", "10.0.7.2", "peer"},
      {"static", "eth1", "10.0.5.100", "255.255.255.0"},
      {"static", "eth7", "10.0.5.100", "255.255.255.0", "10.0.5.1"},
      {"static", "eth1", "10.0.5.100", "255.255.255.0 ", "10.0.5.1"},
      {},
  };
  // Far longer than the one second allowed per event, so an event that waited for the lock would
  // show up as slow.
  pid_t holder = hold_event_lock(4000);
  ASSERT_GT(holder, 0);
  for (const auto &args : cases) {
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    dispatch(args);
    std::string joined;
    for (const std::string &a : args) joined += a + "|";
    // The joined arguments name the failing row.
    EXPECT_LT(seconds_since(t0), 1.0) << joined;
  }
  // Ends the holder early, which frees the lock for later tests; waitpid then collects the dead
  // child.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // No command line ran for any row, so none of the embedded reboot texts reached a shell.
  EXPECT_TRUE(devbox::shell_lines().empty());
  EXPECT_NE(access("/var/wan1_name", F_OK), 0);
}

TEST_F(ConnectTest, EventsWaitForTheLockAndNeedItsFile) {
  pid_t holder = hold_event_lock(800);
  ASSERT_GT(holder, 0);
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  dispatch({"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "10.0.5.53"});
  // Slightly less than the 800 ms hold, because the holder's time starts before this test reads
  // the clock.
  EXPECT_GE(seconds_since(t0), 0.7);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(status_value("WAN1_IP"), "10.0.5.100");

  // Without /var/filelock the event is reported and dropped.
  unlink("/var/wan1_name");
  ASSERT_EQ(unlink("/var/filelock"), 0);
  // The first event's command lines would otherwise make the check for an empty log fail.
  devbox::clear_logs();
  testing::internal::CaptureStdout();
  dispatch({"dhcp", "eth1", "10.0.5.100", "255.255.255.0", "10.0.5.1", "10.0.5.53"});
  std::string out = testing::internal::GetCapturedStdout();
  // Put back before the checks, since later events need the file whatever the outcome here.
  ASSERT_TRUE(devbox::write_file("/var/filelock", ""));
  EXPECT_NE(out.find("cannot open /var/filelock!\n"), std::string::npos);
  EXPECT_TRUE(devbox::shell_lines().empty());
  EXPECT_NE(access("/var/wan1_name", F_OK), 0);
}

}  // namespace
