#include "firewall.h"

#include <stdio.h>

#include "behavior.h"
#include "cmd_runner.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "filters.h"
#include "if_helpers.h"
#include "outside_programs.h"
#include "port_forward.h"
#include "portal.h"
#include "qos.h"
#include "services.h"
#include "settings.h"
#include "value_checks.h"
#include "wan_config.h"

void init_firewall_chains() {
  run_cmd("echo 1 > /proc/sys/net/ipv4/ip_forward");
  run_cmd("iptables -F");
  run_cmd("iptables -t nat -F PREROUTING");
  run_cmd("iptables -t nat -F POSTROUTING");
  run_cmd("iptables -F -t mangle");
  run_cmd("iptables -X -t mangle");
  run_cmd("iptables -Z -t mangle");
  run_cmd("iptables -F INPUT");
  run_cmd("iptables -F OUTPUT");
  run_cmd("iptables -F FORWARD");
  run_cmd("iptables -P OUTPUT ACCEPT");
  // The filter and nat user chains survive a second run (only their "-N"
  // fails); their jumps are added once since the built-in chains were flushed.
  for (int n = 1; n <= WAN_COUNT; n++) {
    run_cmd("iptables -N wan%d_webaccess", n);
    run_cmd("iptables -N wan%d_portfw", n);
    run_cmd("iptables -t nat -N wan%d_portfw", n);
    run_cmd("iptables -N wan%d_dmz", n);
    run_cmd("iptables -t nat -N wan%d_dmz", n);
    run_cmd("iptables   -I INPUT  -j  wan%d_webaccess", n);
    run_cmd("iptables   -I FORWARD  -j  wan%d_portfw", n);
    run_cmd("iptables -t nat  -I PREROUTING  -j  wan%d_portfw", n);
    run_cmd("iptables   -I FORWARD  -j  wan%d_dmz", n);
    run_cmd("iptables -t nat  -I PREROUTING  -j  wan%d_dmz", n);
  }
  run_cmd("iptables -t mangle -N wan_urlfilter");
  run_cmd("iptables -t mangle -I FORWARD   -j  wan_urlfilter");
  run_cmd("iptables -t mangle -N wan_ipfilter");
  run_cmd("iptables -t mangle -I FORWARD   -j  wan_ipfilter");
  run_cmd("iptables -t mangle -N wan_macfilter");
  run_cmd("iptables -t mangle -I FORWARD   -j  wan_macfilter");
  run_cmd("iptables -t mangle -N user_behavior");
  run_cmd("iptables -t mangle -I FORWARD   -j  user_behavior");
  apply_user_behavior();
  run_cmd("iptables -t mangle -N qos_rule");
  run_cmd("iptables -t mangle -I FORWARD   -j  qos_rule");
  for (int n = 1; n <= WAN_COUNT; n++) {
    run_cmd("iptables -t mangle -N wan%d_qos_rule", n);
    run_cmd("iptables -t mangle -I FORWARD   -j  wan%d_qos_rule", n);
  }
}

void apply_wan_firewall(const char *ifname, int n) {
  CmdBatch batch;
  if (!is_ifname(ifname)) {
    log_warning("WAN %d: interface name is not valid; no firewall for it", n);
    return;
  }
  char port[50] = {0}, lan_addr[30] = {0}, wan_addr[30] = {0};
  wan_port_name(port, sizeof port, n);
  getIfIp(LAN_BRIDGE, lan_addr);
  getIfIp(ifname, wan_addr);

  run_cmd("iptables -t nat -D POSTROUTING -o %s -j MASQUERADE", ifname);
  run_cmd("iptables -t nat -A POSTROUTING -o %s -j MASQUERADE", ifname);

  signed char ip_whitelist = 0, mac_whitelist = 0;
  apply_url_filter();
  apply_ip_filter(&ip_whitelist);
  apply_mac_filter(&mac_whitelist);

  apply_port_forward(n, ifname, wan_addr, lan_addr);
  apply_dmz(n, wan_addr, ifname);

  run_cmd("iptables -D INPUT  ! -i  %s -j ACCEPT", ifname);
  run_cmd("iptables -A INPUT  ! -i  %s -j ACCEPT", ifname);
  run_cmd("iptables -D INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT");
  run_cmd("iptables -A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT");
  // At the head of FORWARD, ahead of the port-forward and DMZ jumps.
  run_cmd("iptables -D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  run_cmd("iptables -I FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  // IPsec ESP from the link to the LAN.
  run_cmd("iptables -D FORWARD -p 50 -i %s -o %s -j ACCEPT", ifname, LAN_BRIDGE);
  run_cmd("iptables -A FORWARD -p 50 -i %s -o %s -j ACCEPT", ifname, LAN_BRIDGE);

  // The whitelist default DROP sits at the end of mangle FORWARD, behind the
  // filter chains whose ACCEPTs end the walk for listed traffic. It belongs
  // to both filters: it goes only when neither is a whitelist any more, so a
  // switched-off whitelist does not keep dropping everything.
  if (mac_whitelist > 0) {
    run_cmd("iptables -D FORWARD -t  mangle -o %s -j DROP", ifname);
    run_cmd("iptables -A FORWARD -t  mangle -o %s -j DROP", ifname);
  }
  if (ip_whitelist > 0) {
    run_cmd("iptables -D FORWARD -t  mangle -o %s -j DROP", ifname);
    run_cmd("iptables -A FORWARD -t  mangle -o %s -j DROP", ifname);
  }
  if (mac_whitelist <= 0 && ip_whitelist <= 0)
    run_cmd("iptables -D FORWARD -t  mangle -o %s -j DROP", ifname);

  run_cmd("iptables  -D FORWARD -i %s -m state --state ESTABLISHED,RELATED -j ACCEPT", ifname);
  run_cmd("iptables  -A FORWARD -i %s -m state --state ESTABLISHED,RELATED -j ACCEPT", ifname);

  // DHCP on the physical port (eth1 for WAN 1 also when the link is ppp0).
  // Without a port (WAN number outside 1 to 4) or a LAN address the rule
  // cannot be built.
  if (port[0] && is_ipv4(lan_addr)) {
    run_cmd("iptables -D INPUT  -i %s -d %s -p UDP --sport 67 --dport 67 -j ACCEPT", port,
            lan_addr);
    run_cmd("iptables -A INPUT  -i %s -d %s -p UDP --sport 67 --dport 67 -j ACCEPT", port,
            lan_addr);
  }

  write_link_flag(n, 1);

  start_ddns(ifname, n);
  apply_qos(ifname, n);
  start_ntp();
  start_ddns(ifname, n);
}

void cmd_firewall(CommandContext &ctx) {
  if (all_wans_bridged() == 1) return;
  gatekeep_check_stop();
  run_cmd("killall -15 wifidog");
  nimbus_check_stop();
  nimbus_kill();
  ctx.cloud = read_cloud_setting();
  // Give the stopped clients time to let go of the rules they hold.
  pause_for_setting(SET_FIREWALL_STOP_PAUSE_MS);

  // With no link up the portal and cloud clients stay stopped.
  if (for_each_wan_up(apply_wan_firewall) == 0) return;

  start_portal();
  if (ctx.cloud == 1) {
    nimbus_start();
    nimbus_check_start();
    herald_notify_later();
  }
}

// The IP and MAC filters share each link's whitelist default DROP.
void cmd_ipfilter(CommandContext &) {
  signed char whitelist = 0;
  apply_ip_filter(&whitelist);
  apply_whitelist_drop_rules(whitelist > 0 || mac_filter_is_whitelist() ? 1 : 0);
}

void cmd_macfilter(CommandContext &) {
  signed char whitelist = 0;
  apply_mac_filter(&whitelist);
  apply_whitelist_drop_rules(whitelist > 0 || ip_filter_is_whitelist() ? 1 : 0);
}
