// The scene of scripts/demo: LAN and WAN 1 up, every firewall feature
// switched on, a few sample rules in acconfig, and the netfilter layout.
// scripts/demo then runs `netorchd firewall` on it. With --links-by-netorchd
// the LAN bridge and WAN 1 get no addresses here: the demo brings them up
// with `netorchd lan` and `netorchd wanid 1` as the device does.
#include <stdio.h>
#include <string.h>

#include "scene.h"

int main(int argc, char **argv) {
  if (!scene::in_sandbox()) return 2;
  bool by_netorchd = argc > 1 && strcmp(argv[1], "--links-by-netorchd") == 0;
  bool ok = (by_netorchd ? scene::sh("ipset create xunlei hash:ip") : scene::set_up_network()) &&
            scene::write_configuration(true) && scene::create_rule_tables() &&
            // The LAN host (peer0) keeps its address by a static lease.
            (!by_netorchd || scene::sql("INSERT INTO UserDhcpServerStatic VALUES"
                                        " (3, '192.168.1.10', '02:00:00:00:01:00', 3232235786)")) &&
            scene::sql(
                "INSERT INTO UserTimeGroup VALUES"
                " (1, 'work hours', '08:00', '18:00', 1, 1, 1, 1, 1, 0, 0)") &&
            scene::sql(
                "INSERT INTO UserIpGroup VALUES (1, 'guests', '192.168.1.100', '192.168.1.150'),"
                " (2, 'printers', '192.168.1.20', '192.168.1.22')") &&
            scene::sql(
                "INSERT INTO UrlFilter VALUES (1, 'games.example', '1', 1),"
                " (2, 'ads.example', '-1', 1)") &&
            scene::sql(
                "INSERT INTO IpFilter VALUES"
                " (1, '192.168.1.50', '192.168.1.60', '6881', '6889', 2, '-1', 1)") &&
            scene::sql("INSERT INTO MacFilter VALUES (1, 'AA:BB:CC:DD:EE:01', '1', 1)") &&
            scene::sql(
                "INSERT INTO PortForward VALUES"
                " (1, 'web', '192.168.1.10', 0, 8001, 8001, 80, 80, 0, 1),"
                " (2, 'voice', '192.168.1.10', 2, 5060, 5061, 5060, 5061, 1, 1)") &&
            scene::sql(
                "INSERT INTO UserBehavior VALUES"
                " (1, 1, 3, 0, 0, 'xunlei', 0, 0, 0, '1', '1'),"
                " (2, 1, 4, 0, 0, 'qq', 0, 0, 0, '-1', '-1')") &&
            scene::sql(
                "INSERT INTO IpQoS VALUES (1, 1, 0, '4096', '1024', '-1', '1'),"
                " (2, 1, 1, '2048', '512', '-1', '2')");
  if (!ok) return 1;
  scene::build_layout();
  return 0;
}
