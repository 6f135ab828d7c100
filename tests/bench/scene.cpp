/*
 * Each set-up step shells out, writes files or runs SQL, and returns false on failure after its &&
 * chain has stopped. What the steps build stays in the kernel, the files and the database, not in
 * this process, so programs started later work on the same scene. The rule tables must exist
 * before the demo rows go in, and the demo builds the netfilter layout last, in this process. For
 * repeated runs, reset_kernel clears rules and shaping, set_runner picks how later programs run
 * their commands, and kernel_state returns the outcome as one text that can be compared.
 */
#include "scene.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devbox.h"
#include "firewall.h"
#include "rule_tables.h"
#include "testdb.h"

namespace scene {

bool in_sandbox() {
  if (devbox::in_devbox()) return true;
  fprintf(stderr, "run me inside the device sandbox: tests/sandbox/devbox -- <this program>\n");
  return false;
}

// The command's output is held back and printed only on failure, together with the status as
// devbox::run gave it, so a successful set-up stays silent.
bool sh(const std::string &cmd) {
  std::string out;
  int status = devbox::run(cmd, &out);
  if (status == 0) return true;
  fprintf(stderr, "failed (%d): %s\n%s", status, cmd.c_str(), out.c_str());
  return false;
}

bool set_up_network() {
  return sh("ip link add br0 type bridge && ip link set eth0 master br0 && ip link set br0 up"
            " && ip addr add 192.168.1.1/24 dev br0") &&
         sh("ip addr add 10.0.1.1/24 dev eth1") &&
         sh("ip netns exec host0 ip addr add 192.168.1.10/24 dev peer0 &&"
            " ip netns exec host0 ip route add default via 192.168.1.1") &&
         sh("ip netns exec host1 ip addr add 10.0.1.2/24 dev peer1") &&
         // The download-service set that the boot creates.
         sh("ipset create xunlei hash:ip");
}

// The flag is written inverted: true gives WAN_SMARTQOS_ENABLED="0" and false gives "1". The five
// level values are written in both cases and add up to 100 (40 + 30 + 20 + 5 + 5).
bool write_configuration(bool ip_shaping) {
  return devbox::add_settings(
             "FIREWALL_STOP_PAUSE_MS=\"0\"\nPORTAL_START_PAUSE_MS=\"0\"\n"
             "MWAN3_RESTART_PAUSE_MS=\"0\"\n") &&
         devbox::write_file("/var/wan1_name", "WAN1_TYPE=1\nWAN1_IFNAME=eth1\n") &&
         devbox::write_file(
             "/var/config/wan.conf",
             "WAN1_CONN_TYPE=\"1\"\nWAN2_CONN_TYPE=\"3\"\nWAN3_CONN_TYPE=\"3\"\n"
             "WAN4_CONN_TYPE=\"3\"\nWAN1_UP_BW=\"20000\"\nWAN1_DW_BW=\"100000\"\n"
             "WAN1_WEB_WAN_ACCESS=\"1\"\nWAN1_WEB_WAN_ACCESS_PORT=\"8080\"\n"
             "WAN_SMARTQOS_ENABLED=\"" +
                 std::string(ip_shaping ? "0" : "1") +
                 "\"\nWAN_SMARTQOS_L1=\"40\"\nWAN_SMARTQOS_L2=\"30\"\n"
                 "WAN_SMARTQOS_L3=\"20\"\nWAN_SMARTQOS_L4=\"5\"\nWAN_SMARTQOS_L5=\"5\"\n") &&
         devbox::write_file("/var/config/firewall.conf",
                            "URLFILTER_ENABLED=\"1\"\nIPPORTFILTER_ENABLED=\"2\"\n"
                            "MACFILTER_ENABLED=\"2\"\nPORTFW_ENABLED=\"1\"\n") &&
         devbox::write_file("/var/config/dmz.conf",
                            "DMZ_ENABLED=\"1\"\nDMZ_HOST=\"192.168.1.10\"\n");
}

bool sql(const std::string &statement) {
  if (testdb::exec(statement)) return true;
  fprintf(stderr, "%s\n", testdb::last_error().c_str());
  return false;
}

bool create_rule_tables() {
  if (testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", kFeatureTables)) return true;
  fprintf(stderr, "%s\n", testdb::last_error().c_str());
  return false;
}

// The statements name no columns, so the values go by position: a column added to or moved in
// rule_tables.sql needs the same change here. Needs the tables of create_rule_tables.
bool fill_demo_tables() {
  return sql("INSERT INTO UserTimeGroup VALUES"
             " (1, 'work hours', '08:00', '18:00', 1, 1, 1, 1, 1, 0, 0)") &&
         sql("INSERT INTO UserIpGroup VALUES (1, 'guests', '192.168.1.100', '192.168.1.150'),"
             " (2, 'printers', '192.168.1.20', '192.168.1.22')") &&
         sql("INSERT INTO UrlFilter VALUES (1, 'games.example', '1', 1),"
             " (2, 'ads.example', '-1', 1)") &&
         sql("INSERT INTO IpFilter VALUES"
             " (1, '192.168.1.50', '192.168.1.60', '6881', '6889', 2, '-1', 1)") &&
         sql("INSERT INTO MacFilter VALUES (1, 'AA:BB:CC:DD:EE:01', '1', 1)") &&
         sql("INSERT INTO PortForward VALUES"
             " (1, 'web', '192.168.1.10', 0, 8001, 8001, 80, 80, 0, 1),"
             " (2, 'voice', '192.168.1.10', 2, 5060, 5061, 5060, 5061, 1, 1)") &&
         sql("INSERT INTO UserBehavior VALUES"
             " (1, 1, 3, 0, 0, 'xunlei', 0, 0, 0, '1', '1'),"
             " (2, 1, 4, 0, 0, 'qq', 0, 0, 0, '-1', '-1')") &&
         sql("INSERT INTO IpQoS VALUES (1, 1, 0, '4096', '1024', '-1', '1'),"
             " (2, 1, 1, '2048', '512', '-1', '2')");
}

// Quiet mode redirects descriptors 1 and 2 themselves, not just the stdio streams, so that
// commands started by the layout are silenced too.
void build_layout(bool quiet) {
  if (!quiet) {
    init_firewall_chains();
    return;
  }
  // Flushed first: a child must not inherit unwritten output, and what was
  // written before must not land in /dev/null.
  fflush(stdout);
  fflush(stderr);
  // The saved copies get numbers from 3 up, clear of the standard descriptors, and are closed on
  // exec, so commands started meanwhile do not inherit the real output.
  int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3), saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If /dev/null cannot be opened the layout is still built, only with its output visible. dup2
  // leaves close-on-exec off on 1 and 2, so children keep a usable standard output and error.
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  init_firewall_chains();
  // Text still buffered must go out while 1 and 2 point to /dev/null; flushed after the restore,
  // it would show up in the real output.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
}

// Rules are flushed before chains are deleted, because iptables refuses to delete a chain that
// still has rules or is jumped to. The status is ignored: deleting a qdisc fails when there is
// none, and the semicolons let the remaining steps run anyway. Ipsets and the policies of the
// built-in chains stay as they are.
void reset_kernel() {
  devbox::run(
      "for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done;"
      " tc qdisc del dev eth1 root 2>/dev/null; tc qdisc del dev br0 root 2>/dev/null;"
      " rm -f /var/run/link1",
      nullptr);
}

// The old line of each key is cut out through its newline before both are appended, so switching
// back and forth does not pile up settings. With true, a file holding A="1" and CMD_BATCH="0" ends
// up with A="1", CMD_BATCH="1" and CMD_DIRECT_START="1".
bool set_runner(bool batched_and_direct) {
  std::string conf = devbox::read_file("/etc/gateway.conf");
  for (const char *key : {"CMD_BATCH=", "CMD_DIRECT_START="}) {
    size_t at = conf.find(key);
    if (at != std::string::npos) conf.erase(at, conf.find('\n', at) + 1 - at);
  }
  const char *on = batched_and_direct ? "1" : "0";
  return devbox::write_file("/etc/gateway.conf",
                            conf + "CMD_BATCH=\"" + on + "\"\nCMD_DIRECT_START=\"" + on + "\"\n",
                            0600);
}

// Whatever differs between equal runs is stripped: the '#' lines of iptables-save carry the time,
// the [packets:bytes] pairs and direct_packets_stat grow with traffic. Statuses are not checked,
// so a tool that fails just leaves its part short or empty.
std::string kernel_state() {
  std::string rules, shaping, sets;
  devbox::run("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'", &rules);
  devbox::run(
      "for d in eth1 br0; do tc qdisc show dev $d; tc class show dev $d;"
      " tc filter show dev $d; done | sed 's/direct_packets_stat [0-9]*//'",
      &shaping);
  devbox::run("ipset save", &sets);
  return rules + shaping + sets + "link1: " + devbox::read_file("/var/run/link1");
}

}  // namespace scene
