// Policy routing and load balancing. The load balancer mwan3 (outside this
// code base) reads the rule file /var/policyroutecfg, made here from the
// PolicyRoute table: one line per rule in force, keyed POCLIY_ROUTE_RULE_<n>
// (the load balancer's own spelling) with the selector, the WAN links,
// stickiness and time-out. A domain rule has dnsmasq fill the address set
// url_ipset_<n> with what the domain resolves to.
#ifndef NETORCHD_POLICY_ROUTE_H
#define NETORCHD_POLICY_ROUTE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "dispatcher.h"

#define POLICY_ROUTE_FILE "/var/policyroutecfg"
#define DNSMASQ_CONF "/etc/dnsmasq.conf"

// Rule_Type values.
enum {
  POLICY_RANGE_A = 0,  // 0 and 1: an address range
  POLICY_RANGE_B = 1,
  POLICY_SELECTOR_A = 2,  // 2 and 5: a selector passed on as it stands
  POLICY_LAN_PORTS = 3,
  POLICY_DOMAIN = 4,
  POLICY_SELECTOR_B = 5,
};

// Rebuilds /var/policyroutecfg; with domain rules also /etc/dnsmasq.conf,
// their address sets and dnsmasq.
void write_policy_routes();
// Restarts mwan3 so that it reads the rule file, and its watchdog.
void restart_mwan3();

// The address as a number, first octet highest, whatever the host's byte
// order; the all-ones value when the text does not parse.
uint32_t ip_to_uint(const char *text);
// last - first + 1 in 32-bit arithmetic.
int32_t ip_range_count(const char *first, const char *last);

// "1/2/4" -> "WAN1/WAN2/WAN4", a piece naming an inactive WAN 2, 3 or 4
// leaves only its separator. "1/2/3/4" -> "eth0/eth2/eth3/eth4", a port that
// belongs to an active WAN leaves only its separator. At most 99 characters.
void build_wan_list(const char *list, int wan2, int wan3, int wan4, char *out, size_t out_size);
void build_port_list(const char *list, int wan2, int wan3, int wan4, char *out, size_t out_size);

// The first line of /etc/dnsmasq.conf: the download-service domain's
// answers fill the set xunlei. Empty when the domain setting is not a
// domain name.
std::string dnsmasq_download_line();

// Dispatcher action of the word policyroute.
void cmd_policyroute(CommandContext &ctx);

#endif
