#include "port_forward.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "if_helpers.h"
#include "number_text.h"
#include "rule_db.h"
#include "value_checks.h"
#include "wan_config.h"

namespace {

bool is_port_number(int32_t port) { return port >= 0 && port <= 65535; }

// The DNAT and ACCEPT pair of one forwarded port range and protocol.
void add_forward_pair(const char *chain, const char *proto, const char *ifname,
                      const char *wan_addr, const PortForwardRow &r) {
  // Without a WAN address the DNAT rule would read "-d --dport ...".
  if (is_ipv4(wan_addr))
    run_cmd("iptables  -A %s -t nat -p %s -d %s --dport %d:%d  -j DNAT --to %s:%d-%d", chain, proto,
            wan_addr, r.extren_port_from, r.extren_port_to, r.inner_ip, r.inner_port_from,
            r.inner_port_to);
  run_cmd("iptables  -A %s  -i %s -d %s -p %s --dport %d:%d -j ACCEPT", chain, ifname, r.inner_ip,
          proto, r.inner_port_from, r.inner_port_to);
}

void add_port_forwards(int n, const char *ifname, const char *wan_addr, const char *chain) {
  if (read_config_int(FIREWALL_CONF, "PORTFW_ENABLED") != 1)
    return;  // the rows are not read when nothing uses them
  // A full table is tens of kilobytes: on the heap, not the small stack.
  std::unique_ptr<PortForwardList> rules(new PortForwardList);
  load_port_forwards(rules.get());
  for (int i = 0; i < rules->count; i++) {
    const PortForwardRow &r = rules->rows[i];
    if (r.status != 1 || (r.wan_id != 0 && r.wan_id != n)) continue;
    if (!is_ipv4(r.inner_ip) || !is_port_number(r.extren_port_from) ||
        !is_port_number(r.extren_port_to) || !is_port_number(r.inner_port_from) ||
        !is_port_number(r.inner_port_to)) {
      log_warning("PortForward row %d: address or port is not valid; no rule", i + 1);
      continue;
    }
    if (r.protocol == 0 || r.protocol == 2) add_forward_pair(chain, "TCP", ifname, wan_addr, r);
    if (r.protocol == 1 || r.protocol == 2) add_forward_pair(chain, "UDP", ifname, wan_addr, r);
  }
}

// Remote access to the web server from WAN n, or its block. Access that is
// switched on but cannot be built (a port or LAN address that is not valid)
// falls back to the block: a broken setting must never leave the web server
// open nor the port unhandled.
void add_web_access(int n, const char *ifname, const char *wan_addr, const char *lan_addr,
                    const char *portfw_chain, const char *web_chain) {
  WanConfig wan;
  read_wan_config(&wan, n);
  bool on = parse_int32(wan.web_wan_access) == 1;
  if (on && (!is_port(wan.web_wan_access_port) || !is_ipv4(lan_addr))) {
    log_warning("WAN %d: %s is not valid; its rule is left out", n,
                !is_port(wan.web_wan_access_port) ? "WEB_WAN_ACCESS_PORT" : "LAN address");
    on = false;
  }
  if (on) {
    if (is_ipv4(wan_addr))
      run_cmd("iptables -A %s -t nat -p TCP -d %s --dport %s  -j DNAT --to %s:80 ", portfw_chain,
              wan_addr, wan.web_wan_access_port, lan_addr);
    run_cmd("iptables -A %s  -i %s -d %s -p TCP --dport 80 -j ACCEPT", web_chain, ifname, lan_addr);
    return;
  }
  if (is_ipv4(wan_addr))
    run_cmd("iptables -A %s -t nat -p TCP -d %s --dport 80  -j DNAT --to 0.0.0.0:80 ", portfw_chain,
            wan_addr);
  if (is_ipv4(lan_addr))
    run_cmd("iptables -A %s  -i %s -d %s -p TCP --dport 80 -j DROP", web_chain, ifname, lan_addr);
}

}  // namespace

void apply_port_forward(int n, const char *ifname, const char *wan_addr, const char *lan_addr) {
  CmdBatch batch;
  if (!is_ifname(ifname)) {
    log_warning("WAN %d: interface name is not valid; its rule is left out", n);
    return;
  }
  char portfw[32], webaccess[32];
  snprintf(portfw, sizeof portfw, "wan%d_portfw", n);
  snprintf(webaccess, sizeof webaccess, "wan%d_webaccess", n);

  run_cmd("iptables -F  %s", portfw);
  run_cmd("iptables -F  %s", webaccess);
  run_cmd("iptables -t nat -F  %s", portfw);

  add_port_forwards(n, ifname, wan_addr, portfw);
  add_web_access(n, ifname, wan_addr, lan_addr, portfw, webaccess);
  // TFTP to the WAN address is sent nowhere.
  if (is_ipv4(wan_addr))
    run_cmd("iptables -A %s -t nat -p UDP -d %s --dport 69  -j  DNAT --to 0.0.0.0:80 ", portfw,
            wan_addr);
}

void apply_wan_portfw(const char *ifname, int n) {
  char lan_addr[30] = {0}, wan_addr[30] = {0};
  getIfIp(LAN_BRIDGE, lan_addr);
  getIfIp(ifname, wan_addr);
  apply_port_forward(n, ifname, wan_addr, lan_addr);
}

void apply_dmz(int n, const char *wan_addr, const char *ifname) {
  CmdBatch batch;
  if (!is_ifname(ifname)) {
    log_warning("WAN %d: interface name is not valid; its rule is left out", n);
    return;
  }
  char dmz[32];
  snprintf(dmz, sizeof dmz, "wan%d_dmz", n);
  run_cmd("iptables -F  %s", dmz);
  run_cmd("iptables -t nat -F  %s", dmz);

  char enabled[32] = {0}, host[32] = {0};
  {
    ConfigFile conf(DMZ_CONF);
    conf.text("DMZ_ENABLED", enabled, sizeof enabled);
    conf.text("DMZ_HOST", host, sizeof host);
  }

  if (strcmp(host, "0.0.0.0") == 0 || parse_int32(enabled) != 1) return;
  if (!is_ipv4(host)) {
    log_warning("WAN %d: DMZ_HOST is not valid; its rule is left out", n);
    return;
  }
  if (is_ipv4(wan_addr))
    run_cmd("iptables -A %s -t nat -p ALL -d %s -j DNAT --to %s ", dmz, wan_addr, host);
  run_cmd("iptables -A %s  -i %s -d %s -p all -j ACCEPT", dmz, ifname, host);
}

void apply_wan_dmz(const char *ifname, int n) {
  char wan_addr[30] = {0};
  getIfIp(ifname, wan_addr);
  apply_dmz(n, wan_addr, ifname);
}
