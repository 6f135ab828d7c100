// The scene of scripts/demo: LAN and WAN 1 up, every firewall feature
// switched on, a few sample rules in acconfig, and the netfilter layout.
// scripts/demo then runs `netorchd firewall` on it.
#include <stdio.h>

#include "scene.h"

int main() {
  if (!scene::in_sandbox()) return 2;
  bool ok = scene::set_up_network() && scene::write_configuration(true) &&
            scene::create_rule_tables() && scene::fill_demo_tables();
  if (!ok) return 1;
  scene::build_layout();
  return 0;
}
