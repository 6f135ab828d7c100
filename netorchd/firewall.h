// The gateway's netfilter layout and the rules of one WAN link.
//
// init_firewall_chains resets the tables and creates every chain with its
// jump at the head of its built-in chain, once, before any link comes up:
//   filter INPUT    -> wan<n>_webaccess
//   filter FORWARD  -> wan<n>_portfw, wan<n>_dmz
//   nat PREROUTING  -> wan<n>_portfw, wan<n>_dmz
//   mangle FORWARD  -> wan_urlfilter, wan_ipfilter, wan_macfilter,
//                      user_behavior, qos_rule, wan<n>_qos_rule
// Since each jump is inserted at the head, the jumps stand in the reverse
// order of their creation (mangle FORWARD: wan4_qos_rule ... wan1_qos_rule,
// qos_rule, user_behavior, wan_macfilter, wan_ipfilter, wan_urlfilter).
//
// apply_wan_firewall installs what depends on one link and its address:
// MASQUERADE, the three filter chains, port forwarding, DMZ, the link's
// INPUT/FORWARD rules, the whitelist default DROP, the link flag, dynamic
// DNS, traffic shaping and NTP. Rules added to built-in chains are a delete
// followed by an add of the same rule, so a repeated run leaves one copy.
#ifndef NETORCHD_FIREWALL_H
#define NETORCHD_FIREWALL_H

#include "dispatcher.h"

void init_firewall_chains();
// ifname: the link's interface; n: its WAN number (1 to 4).
void apply_wan_firewall(const char *ifname, int n);

// Dispatcher actions of the words firewall, ipfilter and macfilter. The
// whitelist default DROP of a link ("-t mangle -o ifname -j DROP") is shared
// by the IP and MAC filters: it stays while either runs as a whitelist and
// goes when neither does.
void cmd_firewall(CommandContext &ctx);
void cmd_ipfilter(CommandContext &ctx);
void cmd_macfilter(CommandContext &ctx);

// The layout runs apply_user_behavior (behavior.h); each link runs the
// filters (filters.h), port forwarding and DMZ (port_forward.h), start_ddns,
// apply_qos, start_ntp and start_ddns again (qos.h, services.h). The firewall
// command asks all_wans_bridged (wan_config.h).

#endif
