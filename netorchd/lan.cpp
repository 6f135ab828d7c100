#include "lan.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "if_helpers.h"
#include "outside_programs.h"
#include "rule_db.h"
#include "value_checks.h"
#include "wan_config.h"
#include "wan_link.h"

namespace {

const char kLanPort[] = "eth0";

// Every value of lan.conf is far shorter; a longer one is cut and then
// fails its check.
const size_t kValueMax = 64;

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...) {
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Only checked values and fixed texts get here, all far below the limit.
  if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// One server's values from lan.conf, checked before anything is written.
struct ServerValues {
  char start[kValueMax];
  char end[kValueMax];
  char subnet[kValueMax];
  char router[kValueMax];  // also the DNS server handed out
  char lease[kValueMax];
};

struct ServerKeys {
  const char *start;
  const char *end;
  const char *subnet;
  const char *router;
  const char *lease;
};

// True when every value the server cannot work without passes its check;
// otherwise the first that fails is logged. Without its pool, subnet or
// router udhcpd would fall back to its built-in pool and hand out addresses
// of another network; a missing lease time only leaves udhcpd's default.
bool server_values_ok(const ServerValues &v, const ServerKeys &keys, const char *path) {
  const char *bad = nullptr;
  const char *why = "is not a dotted address";
  if (!is_ipv4(v.start))
    bad = keys.start;
  else if (!is_ipv4(v.end))
    bad = keys.end;
  else if (!is_ipv4_range(v.start, v.end)) {
    bad = keys.end;
    why = "lies below the start of the pool";
  } else if (!is_netmask(v.subnet))
    bad = keys.subnet;
  else if (!is_ipv4(v.router))
    bad = keys.router;
  if (!bad) return true;
  log_warning("lan: %s of %s %s; %s not written", bad, LAN_CONF, why, path);
  return false;
}

void read_server_values(const ConfigFile &lan, const ServerKeys &keys, ServerValues *v) {
  lan.text(keys.start, v->start, sizeof v->start);
  lan.text(keys.end, v->end, sizeof v->end);
  lan.text(keys.subnet, v->subnet, sizeof v->subnet);
  lan.text(keys.router, v->router, sizeof v->router);
  lan.text(keys.lease, v->lease, sizeof v->lease);
}

// Lines 1 to 7 of both servers' files.
void append_pool_and_options(std::string &out, const char *ifname, const ServerValues &v) {
  appendf(out, "interface %s \n", ifname);
  appendf(out, "start %s\n", v.start);
  appendf(out, "end %s\n", v.end);
  appendf(out, "option subnet  %s\n", v.subnet);
  appendf(out, "option router  %s\n", v.router);
  appendf(out, "option dns  %s\n", v.router);
  if (is_decimal(v.lease)) appendf(out, "option  lease  %s\n", v.lease);
}

// The gateway's own address kept out of the pool: br0's MAC bound to `ip`.
void append_own_lease(std::string &out, const char *ip) {
  char mac[20] = "";
  if (getIfMac(LAN_BRIDGE, mac, 1) == 0 && is_mac(mac) && is_ipv4(ip))
    appendf(out, "static_lease  %s  %s\n", mac, ip);
}

bool replace_server_file(const char *path, const std::string &text) {
  if (replace_file(path, text.c_str(), 0644)) return true;
  log_warning("lan: cannot write %s", path);
  return false;
}

// The old instance goes first, so a restart always begins with an empty
// leases file and a disabled server leaves no file behind.
void stop_server(const char *pid_file, const char *conf, const char *leases) {
  kill_pid_file(pid_file, "udhcpd");
  if (file_exists(conf)) run_cmd("rm -f %s", conf);
  if (file_exists(leases)) run_cmd("rm -f %s", leases);
}

}  // namespace

void start_lan() {
  run_cmd("brctl addif %s  %s ", LAN_BRIDGE, kLanPort);
  run_cmd("ifconfig %s up", kLanPort);

  char ip[kValueMax], mask[kValueMax], stp[kValueMax];
  int stp_on;
  {
    ConfigFile lan(LAN_CONF);
    lan.text("IP_ADDR", ip, sizeof ip);
    lan.text("SUBNET_MASK", mask, sizeof mask);
    lan.text("STP_ENABLED", stp, sizeof stp);
    stp_on = lan.number("STP_ENABLED") == 1;
  }

  if (is_decimal(stp))
    run_cmd("brctl stp %s %s", LAN_BRIDGE, stp);
  else if (stp[0])
    log_warning("lan: STP_ENABLED is not a number; spanning tree left as it was");
  // The kernel takes a forward delay below 2 s only with spanning tree off.
  run_cmd(stp_on ? "brctl setfd %s 4" : "brctl setfd %s 0", LAN_BRIDGE);

  if (is_ipv4(ip) && is_netmask(mask))
    run_cmd("ifconfig %s %s netmask %s", LAN_BRIDGE, ip, mask);
  else
    log_warning("lan: IP_ADDR or SUBNET_MASK is not a dotted address; %s address left as it was",
                LAN_BRIDGE);

  start_lan_dhcpd();
}

void start_lan_dhcpd() {
  ConfigFile lan(LAN_CONF);
  restart_lan_dhcpd(get_op_mode(), lan.number("DHCP_SERVER_ENABLED"));
}

void restart_lan_dhcpd(int mode, int enabled) {
  stop_server(LAN_DHCPD_PID, LAN_DHCPD_CONF, LAN_DHCPD_LEASES);
  if (enabled != 1) return;
  if (write_dhcpd_conf(mode, LAN_DHCPD_CONF) != 0) {
    log_warning("lan: LAN DHCP server not started");
    return;
  }
  run_cmd("udhcpd  %s  >/dev/null 2>&1 &", LAN_DHCPD_CONF);
}

int write_dhcpd_conf(int mode, const char *path) {
  // In bridge mode the gateway is not the LAN's router: the one upstream is.
  const ServerKeys keys = {"DHCP_CLIENT_START", "DHCP_CLIENT_END", "SUBNET_MASK",
                           mode == 1 ? "DEFAULT_GATEWAY" : "IP_ADDR", "DHCP_CLIENT_LEASE_TIME"};
  ConfigFile lan(LAN_CONF);
  ServerValues v;
  read_server_values(lan, keys, &v);
  if (!server_values_ok(v, keys, path)) return -1;

  std::string text;
  append_pool_and_options(text, LAN_BRIDGE, v);
  char own_ip[kValueMax] = "";
  if (getIfIp(LAN_BRIDGE, own_ip) != 0 && mode != 1)
    snprintf(own_ip, sizeof own_ip, "%s", v.router);
  append_own_lease(text, own_ip);
  appendf(text, "lease_file   %s\n", LAN_DHCPD_LEASES);
  appendf(text, "pidfile      %s\n", LAN_DHCPD_PID);
  appendf(text, "auto_time 1\n");

  auto leases = std::make_unique<DhcpStaticLeaseList>();
  load_dhcp_static_leases(leases.get());
  for (int32_t i = 0; i < leases->count; i++) {
    const DhcpStaticLeaseRow &row = leases->rows[i];
    if (is_mac(row.mac) && is_ipv4(row.ip))
      appendf(text, "static_lease  %s  %s\n", row.mac, row.ip);
    else
      log_warning("lan: static lease %d is not a MAC and an address; left out", i + 1);
  }
  return replace_server_file(path, text) ? 0 : -1;
}

void start_addr_server() {
  char ip[kValueMax], mask[kValueMax];
  int enabled;
  {
    ConfigFile lan(LAN_CONF);
    lan.text("ADDR_SERVER_IP", ip, sizeof ip);
    lan.text("ADDR_SERVER_SUBNET", mask, sizeof mask);
    enabled = lan.number("ADDR_SERVER_ENABLE");
  }

  run_cmd("ifconfig %s:1 down", LAN_BRIDGE);
  if (enabled == 1) {
    if (is_ipv4(ip) && is_netmask(mask))
      run_cmd("ifconfig %s:1 %s netmask %s", LAN_BRIDGE, ip, mask);
    else
      log_warning(
          "lan: ADDR_SERVER_IP or ADDR_SERVER_SUBNET is not a dotted address; %s:1 left down",
          LAN_BRIDGE);
  }
  start_addr_dhcpd();
}

void start_addr_dhcpd() {
  ConfigFile lan(LAN_CONF);
  restart_addr_dhcpd(lan.number("ADDR_SERVER_ENABLE"));
}

void restart_addr_dhcpd(int enabled) {
  stop_server(ADDR_DHCPD_PID, ADDR_DHCPD_CONF, ADDR_DHCPD_LEASES);
  if (enabled != 1) return;
  char port[kValueMax];
  {
    ConfigFile lan(LAN_CONF);
    lan.text("ADDR_SERVER_PORT", port, sizeof port);
  }
  // Port 0 would let the kernel pick one no client knows.
  if (!is_port(port) || port[0] == '0') {
    log_warning("lan: ADDR_SERVER_PORT is not a port; address server not started");
    return;
  }
  if (write_addrserver_conf(ADDR_DHCPD_CONF) != 0) {
    log_warning("lan: address server not started");
    return;
  }
  run_cmd("udhcpd  -P %s  %s  >/dev/null 2>&1 &", port, ADDR_DHCPD_CONF);
}

int write_addrserver_conf(const char *path) {
  const ServerKeys keys = {"ADDR_SERVER_START_IP", "ADDR_SERVER_END_IP", "ADDR_SERVER_SUBNET",
                           "ADDR_SERVER_IP", "ADDR_SERVER_LEASE"};
  ConfigFile lan(LAN_CONF);
  ServerValues v;
  read_server_values(lan, keys, &v);
  if (!server_values_ok(v, keys, path)) return -1;

  std::string text;
  char ifname[16];
  snprintf(ifname, sizeof ifname, "%s:1", LAN_BRIDGE);
  append_pool_and_options(text, ifname, v);
  append_own_lease(text, v.router);
  appendf(text, "lease_file   %s\n", ADDR_DHCPD_LEASES);
  appendf(text, "pidfile      %s\n", ADDR_DHCPD_PID);
  appendf(text, "auto_time 1\n");
  return replace_server_file(path, text) ? 0 : -1;
}

void cmd_lan(CommandContext &ctx) {
  start_lan();
  // With every WAN port in the LAN, the bridge is the way out: the WAN
  // bring-up sets the LAN's default route and name servers.
  if (all_wans_bridged() == 1) start_wans();
  if (ctx.cloud == 1) herald_notify(5);
}

void cmd_apaddrsev(CommandContext &ctx) {
  start_addr_server();
  if (ctx.cloud == 1) herald_notify(5);
}
