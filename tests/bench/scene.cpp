#include "scene.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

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

bool write_configuration(bool ip_shaping) {
  std::string gw = devbox::read_file("/etc/gateway.conf");
  return devbox::write_file("/etc/gateway.conf",
                            gw + "FIREWALL_STOP_PAUSE_MS=\"0\"\nPORTAL_START_PAUSE_MS=\"0\"\n"
                                 "MWAN3_RESTART_PAUSE_MS=\"0\"\n",
                            0600) &&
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
  if (testdb::load_fixture(RULE_TABLES_SQL, kFeatureTables)) return true;
  fprintf(stderr, "%s\n", testdb::last_error().c_str());
  return false;
}

void build_layout() { init_firewall_chains(); }

}  // namespace scene
