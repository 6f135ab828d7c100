#include "connect.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "cmd_runner.h"
#include "firewall.h"
#include "if_helpers.h"
#include "outside_programs.h"
#include "portal.h"
#include "services.h"
#include "settings.h"
#include "value_checks.h"
#include "wan_config.h"
#include "wan_link.h"

namespace {

const char kResolvConf[] = "/etc/resolv.conf";
const char kAllOnes[] = "255.255.255.255";

std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> words;
  const char *p = text;
  while (*p) {
    p += strspn(p, " \t");
    size_t len = strcspn(p, " \t");
    if (len) words.emplace_back(p, len);
    p += len;
  }
  return words;
}

bool all_addresses(const std::vector<std::string> &words) {
  for (const std::string &w : words)
    if (!is_ipv4(w.c_str())) return false;
  return true;
}

// Addresses joined by blanks, at most `max_len` characters: an address that
// does not fit whole ends the list (a cut one would name another server).
std::string address_list(const std::vector<std::string> &addrs, size_t max_len) {
  std::string list;
  for (const std::string &a : addrs) {
    size_t add = a.size() + (list.empty() ? 0 : 1);
    if (list.size() + add > max_len) break;
    if (!list.empty()) list += ' ';
    list += a;
  }
  return list;
}

// A manual server of the WAN record: a dotted address other than 0.0.0.0.
bool server_set(const char *server) { return is_ipv4(server) && strcmp(server, "0.0.0.0") != 0; }

bool manual_dns(const WanConfig &rec) {
  return atoi(rec.dns_mode) != 0 && (server_set(rec.dns1) || server_set(rec.dns2));
}

// The record's servers replace the resolver (DNS1 first; a set DNS2 alone is
// added to what is there); the link reports "DNS1 DNS2".
std::string apply_manual_dns(const WanConfig &rec, size_t max_len) {
  if (server_set(rec.dns1)) {
    std::string line = std::string("nameserver ") + rec.dns1 + "\n";
    if (!replace_file(kResolvConf, line.c_str(), 0644))
      syslog(LOG_ERR, "cannot write %s", kResolvConf);
  }
  if (server_set(rec.dns2)) add_nameserver_line(kResolvConf, rec.dns2);
  std::string list = std::string(rec.dns1) + " " + rec.dns2;
  return list.size() <= max_len ? list : address_list(words_of(list.c_str()), max_len);
}

void log_event(const char *handler, const std::string &dns) {
  log_progress("%s %s", handler, dns.c_str());
}

void report_link(const WanConfig &rec, const char *ifname, int n, const char *mac_port,
                 const char *addr, const char *netmask, const char *gateway,
                 const std::string &dns) {
  char mac[20] = "";
  getIfMac(mac_port, mac, 1);
  write_wan_status_file(rec.conn_type, ifname, n, mac, addr, netmask, gateway, dns.c_str(),
                        rec.dns_priority, rec.checkip_enable, rec.checkip_1, rec.checkip_2,
                        rec.bw_weight);
}

// What every event ends with: the portal and cloud clients stopped while
// the link's firewall, routes and services are rebuilt, then started again.
void connect_tail(const char *ifname, int n) {
  gatekeep_check_stop();
  run_cmd("killall -15 wifidog");
  nimbus_check_stop();
  nimbus_kill();
  log_progress("gatekeep stop");
  pause_for_setting(SET_CONNECT_STOP_PAUSE_MS);
  apply_wan_firewall(ifname, n);
  apply_static_routes(n, 0);
  start_portal();
  if (read_cloud_setting() == 1) {
    nimbus_start();
    nimbus_check_start();
    herald_notify_connect();
  }
}

// Runs one event under /var/filelock; false when the lock file is missing.
template <typename Steps>
void under_event_lock(Steps steps) {
  int lock = open_lock_file("/var/filelock", true);
  if (lock < 0) return;
  steps();
  close_lock_file(lock);
}

void ignore_event(const char *kind, const char *why) {
  log_progress("connect %s: %s; event ignored", kind, why);
}

// The WAN of a port, or 0 with the event reported when it is none.
int wan_of(const char *kind, const char *port) {
  int n = is_ifname(port) ? wan_index_of_port(port) : 0;
  if (n == 0) ignore_event(kind, "the port is not a WAN port");
  return n;
}

}  // namespace

void Wan_Connect_dhcp(const char *ifname, const char *addr, const char *netmask,
                      const char *gateway, const char *dns) {
  // udhcpc passes every router the server named; the first one is the link's.
  std::vector<std::string> routers = words_of(gateway);
  std::vector<std::string> servers = words_of(dns);
  if (!is_ifname(ifname) || !is_ipv4(addr) || !is_ipv4(netmask) || routers.empty() ||
      !all_addresses(routers) || !all_addresses(servers)) {
    ignore_event("dhcp", "a value is not of its form");
    return;
  }
  int n = wan_of("dhcp", ifname);
  if (n == 0) return;
  const char *router = routers[0].c_str();
  under_event_lock([&] {
    log_event("Wan_Connect_dhcp", dns);
    std::string list = address_list(servers, 127);
    run_cmd("ifconfig %s  %s netmask %s", ifname, addr, netmask);
    apply_wan_routes(WAN_ROUTE_DHCP, ifname, ifname, n, addr, netmask, router);
    WanConfig rec;
    read_wan_config(&rec, n);
    if (manual_dns(rec))
      list = apply_manual_dns(rec, 127);
    else
      for (const std::string &s : servers) add_nameserver_line(kResolvConf, s.c_str());
    report_link(rec, ifname, n, rec.phy_inf_name, addr, netmask, router, list);
    connect_tail(ifname, n);
  });
}

void Wan_Connect_ppp(const char *ppp_ifname, const char *port, const char *local_addr,
                     const char *peer_addr) {
  if (!is_ifname(ppp_ifname) || !is_ipv4(local_addr) || !is_ipv4(peer_addr)) {
    ignore_event("ppp", "a value is not of its form");
    return;
  }
  int n = wan_of("ppp", port);
  if (n == 0) return;
  under_event_lock([&] {
    char resolver[64];
    snprintf(resolver, sizeof resolver, "/etc/ppp/resolv_wan%d.conf", n);
    char servers[100] = "";
    append_nameservers(resolver, servers, sizeof servers);
    std::string list = servers;
    log_event("Wan_Connect_ppp", list);
    WanConfig rec;
    read_wan_config(&rec, n);
    if (manual_dns(rec))
      list = apply_manual_dns(rec, 99);
    else
      append_missing_lines(kResolvConf, resolver);
    apply_wan_routes(WAN_ROUTE_PPP, port, ppp_ifname, n, local_addr, kAllOnes, peer_addr);
    report_link(rec, ppp_ifname, n, port, local_addr, kAllOnes, peer_addr, list);
    connect_tail(ppp_ifname, n);
  });
}

void Wan_Connect_static(const char *port, const char *addr, const char *netmask,
                        const char *gateway) {
  if (!is_ipv4(addr) || !is_ipv4(netmask) || !is_ipv4(gateway)) {
    ignore_event("static", "a value is not of its form");
    return;
  }
  int n = wan_of("static", port);
  if (n == 0) return;
  under_event_lock([&] {
    apply_wan_routes(WAN_ROUTE_STATIC, port, port, n, addr, netmask, gateway);
    WanConfig rec;
    read_wan_config(&rec, n);
    // Static links only add to the resolver, whatever DNS_MODE says.
    if (server_set(rec.dns1)) add_nameserver_line(kResolvConf, rec.dns1);
    if (server_set(rec.dns2)) add_nameserver_line(kResolvConf, rec.dns2);
    restart_upnp(0);
    std::string list = rec.dns1;
    if (rec.dns2[0]) list += std::string(" ") + rec.dns2;
    if (list.size() > 99) list = address_list(words_of(list.c_str()), 99);
    // The link reports the addressing of its record, not that of the event.
    report_link(rec, rec.phy_inf_name, n, rec.phy_inf_name, rec.wan_ip_addr, rec.wan_subnet_mask,
                rec.wan_default_gateway, list);
    connect_tail(rec.phy_inf_name, wan_index_of_port(rec.phy_inf_name));
  });
}

void dispatch_connect(int argc, char **argv) {
  if (argc < 3) return;
  const char *kind = argv[2];
  const struct {
    const char *kind;
    int values;
  } kKinds[] = {{"dhcp", 5}, {"ppp", 4}, {"static", 4}};
  for (const auto &k : kKinds) {
    if (strcmp(kind, k.kind) != 0) continue;
    if (argc - 3 < k.values) {
      ignore_event(kind, "values are missing");
      return;
    }
    char **v = argv + 3;
    if (k.values == 5)
      Wan_Connect_dhcp(v[0], v[1], v[2], v[3], v[4]);
    else if (strcmp(kind, "ppp") == 0)
      Wan_Connect_ppp(v[0], v[1], v[2], v[3]);
    else
      Wan_Connect_static(v[0], v[1], v[2], v[3]);
    return;
  }
}

void cmd_connect(CommandContext &ctx) { dispatch_connect(ctx.argc, ctx.argv); }
