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
            scene::fill_demo_tables();
  if (!ok) return 1;
  scene::build_layout();
  return 0;
}
