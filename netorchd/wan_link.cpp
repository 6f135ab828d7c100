/*
 * Brings the WAN links up and lays their routes. start_wans resets the shared state, evens out the
 * load-balancing weights and passes each link to restart_wan, which stops the old programs and
 * leads through setup_wan_port and start_wan_link to the static, DHCP or PPPoE starter. The DHCP
 * and PPPoE clients run in the background, so a starter returns before its link has an address;
 * routes are laid by separate calls to apply_wan_routes and apply_static_routes. The steps share
 * state through files such as the link flags and /var/wan<n>_name. Configuration texts are tested
 * for their form before they enter a command line, because run_cmd takes shell syntax.
 */
#include "wan_link.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "firewall.h"
#include "if_helpers.h"
#include "number_text.h"
#include "outside_programs.h"
#include "policy_route.h"
#include "rule_db.h"
#include "services.h"
#include "settings.h"
#include "value_checks.h"

namespace {

// The redirect empties this file on each call, so it holds just the routes of the metric being
// removed.
const char kRouteScratch[] = "/var/tmpwanrouter";

// Every type but 3 counts as active, even one that start_wan_link has no case for; such a port
// still takes a share of the weights.
bool is_active(const WanConfig &rec) { return rec.conn_type != WAN_CONN_BRIDGED; }

// Ones from the top, then zeros only (host order).
bool is_contiguous_mask(uint32_t mask) {
  uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

// Takes host order, as the address arithmetic here uses, and converts it for inet_ntop. dest needs
// INET_ADDRSTRLEN bytes to hold every address.
void dotted(uint32_t value, char *dest, size_t size) {
  struct in_addr a;
  a.s_addr = htonl(value);
  inet_ntop(AF_INET, &a, dest, size);
}

// A link whose flag file does not read 1 counts as down: a missing flag is a
// link whose firewall was never applied.
int links_down() {
  int down = 0;
  for (int n = 1; n <= WAN_COUNT; n++) {
    char path[32];
    snprintf(path, sizeof path, "/var/run/link%d", n);
    if (parse_int32(read_first_line(path)) != 1) down++;
  }
  return down;
}

// The routes of one metric leave by destination, device and metric: a route
// printed with flags such as "linkdown" cannot be fed back to "ip route del"
// as the whole line.
void remove_metric_routes(int metric) {
  // -w: "metric 11" must not also take the routes of metric 110 to 119.
  run_cmd("ip route | grep -w 'metric %d' >%s", metric, kRouteScratch);
  // The "e" closes this descriptor in programs that run_cmd starts while the list is still being
  // read.
  FILE *f = fopen(kRouteScratch, "re");
  if (!f) return;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    // strtok_r cuts the line in place, so dest and dev point into it and hold only until the next
    // fgets.
    char *save = nullptr;
    const char *dest = strtok_r(line, " \t\n", &save);
    const char *dev = nullptr;
    long route_metric = -1;
    for (char *w = strtok_r(nullptr, " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save)) {
      if (strcmp(w, "dev") == 0)
        dev = strtok_r(nullptr, " \t\n", &save);
      else if (strcmp(w, "metric") == 0) {
        const char *m = strtok_r(nullptr, " \t\n", &save);
        route_metric = m && is_decimal(m) ? parse_int32(m) : -1;
      }
    }
    // The parsed number decides, not the grep match. A line without a decimal metric still has -1
    // here and is skipped.
    if (!dest || !dev || route_metric != metric || !is_ifname(dev)) continue;
    // The destination goes back into a command line: "default", an address
    // or an address with a prefix length, nothing else.
    char addr[32];
    snprintf(addr, sizeof addr, "%s", dest);
    char *slash = strchr(addr, '/');
    if (slash) *slash = '\0';
    bool prefix_ok = !slash || (is_decimal(slash + 1) && parse_int32(slash + 1) <= 32);
    if (strcmp(dest, "default") != 0 && !(is_ipv4(addr) && prefix_ok)) continue;
    run_cmd("ip route del %s dev %s metric %d", dest, dev, metric);
  }
  fclose(f);
}

}  // namespace

// ---- Routes

void apply_wan_routes(WanRouteKind kind, const char *ifname, const char *ppp_ifname, int n,
                      const char *addr, const char *netmask, const char *gateway) {
  uint32_t addr_v, mask_v, gw_v;
  bool ppp = kind == WAN_ROUTE_PPP;
  // Everything is checked before the old routes are removed, so a bad value cannot leave the link
  // with none. ifname must be valid for PPP too, although only ppp_ifname appears in that command.
  if (!ifname || !is_ifname(ifname) || (ppp && (!ppp_ifname || !is_ifname(ppp_ifname))) ||
      !parse_ipv4_host_order(addr, &addr_v) || !parse_ipv4_host_order(netmask, &mask_v) ||
      !parse_ipv4_host_order(gateway, &gw_v)) {
    log_warning("WAN %d: interface or address is not valid; routes left as they are", n);
    return;
  }
  // WAN 1 to 4 get metrics 11 to 14, so a link's routes can be found again by this number alone.
  int metric = n + 10;
  int prefix = mask_prefix_len(mask_v);
  char network[INET_ADDRSTRLEN];
  dotted(addr_v & mask_v, network, sizeof network);

  remove_metric_routes(metric);
  if (ppp) {
    run_cmd("ip route add default via %s dev %s proto static src %s metric %d", gateway, ppp_ifname,
            addr, metric);
    return;
  }
  // The network route goes in before the default route: the kernel accepts a gateway only when it
  // can already reach it through the device.
  run_cmd("ip route add %s/%d dev %s  proto static  scope link  metric %d", network, prefix, ifname,
          metric);
  run_cmd("ip route add default via %s dev %s proto static src %s metric %d", gateway, ifname, addr,
          metric);
  run_cmd("ip route add %s dev %s  proto static  scope link  src %s metric %d", gateway, ifname,
          addr, metric);
}

// Installs the enabled rows of the static route table. With all set, n is ignored; otherwise only
// the rows of WAN n and of WAN 0, the LAN bridge, are taken. Rows that fail a check are logged and
// skipped, and the rest still go in.
void apply_static_routes(int n, int all) {
  // A full table is about 40 KiB: on the heap, not the small stack.
  std::unique_ptr<StaticRouteList> routes(new StaticRouteList);
  load_static_routes(routes.get());

  // Each WAN's interface is looked up once, not once per row.
  char devices[WAN_COUNT + 1][20] = {{0}};
  // Slot 0 is the LAN bridge, so a row's WAN number indexes the array directly. The other slots
  // start empty and stay so for a link that is down.
  snprintf(devices[0], sizeof devices[0], "%s", LAN_BRIDGE);
  for (int w = 1; w <= WAN_COUNT; w++) get_wan_ifname(devices[w], sizeof devices[w], w);

  for (int i = 0; i < routes->count; i++) {
    const StaticRouteRow &r = routes->rows[i];
    if (r.status != 1) continue;
    // Must come before devices[r.wan] is read, as the number comes from the table and could lie
    // outside the array.
    if (r.wan < 0 || r.wan > WAN_COUNT) {
      log_warning("StaticRoute row %d: WAN %d is not a link; no route", i + 1, r.wan);
      continue;
    }
    if (!all && r.wan != 0 && r.wan != n) continue;
    const char *dev = devices[r.wan];
    if (!dev[0]) continue;  // its WAN is not up: the connect event installs it
    uint32_t dest_v, mask_v, gw_v;
    if (!parse_ipv4_host_order(r.destination, &dest_v) ||
        !parse_ipv4_host_order(r.gateway, &gw_v) || !parse_ipv4_host_order(r.netmask, &mask_v) ||
        !is_contiguous_mask(mask_v) || r.metric < 0) {
      log_warning(
          "StaticRoute row %d: destination, gateway, netmask or metric is not valid; no route",
          i + 1);
      continue;
    }
    // ip refuses a destination with host bits set ("Invalid prefix"): the
    // route is meant for the destination's network.
    char network[INET_ADDRSTRLEN];
    dotted(dest_v & mask_v, network, sizeof network);
    int prefix = mask_prefix_len(mask_v);
    // Deleting first lets the add succeed when the same route is already there. On a first install
    // the delete finds nothing and has no effect.
    run_cmd("ip route delete %s/%d via %s dev %s \tmetric %d", network, prefix, r.gateway, dev,
            r.metric);
    run_cmd("ip route add %s/%d via %s dev %s \tmetric %d", network, prefix, r.gateway, dev,
            r.metric);
  }
}

// ---- Load-balancing weights

bool balance_wan_weights(const WanConfig recs[WAN_COUNT], int weights[WAN_COUNT]) {
  // Weights that already add up to 100 are kept: 70 and 30 on two active links return false.
  // Otherwise each active link gets an equal share, and true means that at least one differs from
  // the configured text.
  int sum = 0, active = 0;
  for (int i = 0; i < WAN_COUNT; i++) {
    weights[i] = 0;
    if (!is_active(recs[i])) continue;
    sum += parse_int32(recs[i].bw_weight);
    active++;
  }
  // On this return weights holds zeros, not the configured values, so the caller may use it only
  // after true.
  if (sum == 100 || active == 0) return false;
  // Indexed by the number of active links. With WAN 1, 2 and 4 active the result is 34, 33, 0, 33;
  // with WAN 2, 3 and 4 it is 0, 33, 33, 33.
  static const int kShare[WAN_COUNT + 1] = {0, 100, 50, 33, 25};
  bool differs = false;
  for (int i = 0; i < WAN_COUNT; i++) {
    if (!is_active(recs[i])) continue;
    // Three shares of 33 leave 1 over: WAN 1 takes it when it is one of them.
    weights[i] = kShare[active] + (active == 3 && i == 0 ? 1 : 0);
    char text[12];
    snprintf(text, sizeof text, "%d", weights[i]);
    // Equal weights are not written again: 33/33/33 never adds up to 100,
    // and each rewrite has the configuration client save the settings.
    if (strcmp(text, recs[i].bw_weight) != 0) differs = true;
  }
  return differs;
}

// ---- Bring-up

void start_wans() {
  // Name servers left from an earlier run are cleared before any link starts.
  run_cmd("echo \"\" > /etc/udhcpc/resolv.conf");
  run_cmd("echo \"\" > /etc/resolv.conf");
  run_cmd("mkdir -p  /etc/ppp");
  run_cmd("mkdir -p  /etc/ppp/peers");
  // All three switches start at 0. Further down only fast_nat goes back to 1, and only when
  // exactly one WAN is active.
  run_cmd("echo '0' > /proc/hw_nat");
  run_cmd("echo '0' > /proc/fast_nat");
  run_cmd("echo '0' > /proc/fast_pppoe");
  // Stops these clients for all links at once, by name. restart_wan goes by pid file instead, so
  // restarting one link leaves the others connected.
  kill_by_name("pppd");
  kill_by_name("udhcpc");

  init_firewall_chains();

  WanConfig recs[WAN_COUNT];
  int active = 0;
  for (int i = 0; i < WAN_COUNT; i++) {
    read_wan_config(&recs[i], i + 1);
    if (is_active(recs[i])) active++;
  }
  int weights[WAN_COUNT];
  const bool rewrite = balance_wan_weights(recs, weights);
  // recs keeps the old weights after this. restart_wan reads wan.conf again, so the links start
  // from what was written here.
  if (rewrite) {
    for (int i = 0; i < WAN_COUNT; i++) {
      if (!is_active(recs[i])) continue;
      char key[32], value[12];
      snprintf(key, sizeof key, "WAN%d_BW_WEIGHT", i + 1);
      snprintf(value, sizeof value, "%d", weights[i]);
      if (!set_config_value('=', WAN_CONF, "", key, value))
        syslog(LOG_ERR, "cannot write %s to %s", key, WAN_CONF);
    }
  }
  // With every WAN bridged there is no weight to write, but the
  // configuration client is still started, as it always was then.
  if (rewrite || active == 0) vaultctl_start();
  if (active == 1) run_cmd("echo '1' > /proc/fast_nat");

  write_policy_routes();

  // Bridged WANs go through here as well, since restart_wan is also what puts their ports into the
  // LAN bridge.
  for (int n = 1; n <= WAN_COUNT; n++) restart_wan(n);

  if (active > 0) return;
  // Every WAN port is a LAN port: the way out is the LAN's own gateway.
  char gateway[32] = {0}, dns1[32] = {0}, dns2[32] = {0};
  {
    ConfigFile lan(LAN_CONF);
    lan.text("DEFAULT_GATEWAY", gateway, sizeof gateway);
    lan.text("BYPASS_DNS1", dns1, sizeof dns1);
    lan.text("BYPASS_DNS2", dns2, sizeof dns2);
  }
  if (is_ipv4(gateway))
    run_cmd("route del default dev %s;route add default gw %s", LAN_BRIDGE, gateway);
  else
    log_warning("lan.conf: DEFAULT_GATEWAY is not an address; no default route");
  // The first server overwrites the file and the second is appended, so the order matters. If only
  // the second is valid, it joins the file cleared at the start.
  if (is_ipv4(dns1)) run_cmd("echo \"nameserver %s\" > /etc/resolv.conf", dns1);
  if (is_ipv4(dns2)) run_cmd("echo \"nameserver %s\" >> /etc/resolv.conf", dns2);
  nimbus_check_stop();
  nimbus_kill();
  if (read_config_int(WAN_CONF, "CLOUD_ENABLE") == 1) {
    pause_for_setting(SET_NO_WAN_CLOUD_PAUSE_MS);
    nimbus_start();
    nimbus_check_start();
  }
}

void restart_wan(int n) {
  // Also catches the command's argument: a text that is not a number reads as 0 and ends here.
  if (n < 1 || n > WAN_COUNT) return;
  // Only a pid that is still the program the file belongs to is killed.
  static const struct {
    // A printf format that takes the WAN number as its one argument.
    const char *pattern;
    const char *program;
  } kPidFiles[] = {
      {PPP_PID_FILE, "pppd"},
      {MWAN3TRACK_PID_FILE, "mwan3track"},
      {UDHCPC_PID_FILE, "udhcpc"},
  };
  for (const auto &p : kPidFiles) {
    char path[64];
    snprintf(path, sizeof path, p.pattern, n);
    kill_pid_file(path, p.program);
  }
  linkprobe_stop(n);

  // Set before links_down counts, so this link is included: with the other three already down the
  // count reaches 4 and the watchdog stops.
  write_link_flag(n, 0);
  // With every link down there is nothing for the load balancer's watchdog
  // to watch; restart_mwan3 starts it again.
  if (links_down() == WAN_COUNT) uplink_check_stop();
  // Without this file get_wan_ifname leaves its buffer empty, so apply_static_routes skips the
  // rows of this WAN until the file is written again.
  run_cmd("rm -f /var/wan%d_name", n);

  WanConfig rec;
  read_wan_config(&rec, n);
  setup_wan_port(rec, n);
}

void setup_wan_port(WanConfig rec, int n) {
  const char *port = rec.phy_inf_name;
  if (!is_ifname(port)) {
    log_warning("WAN %d: WAN%d_PHY_INF_NAME is not an interface name; the port is not set up", n,
                n);
    return;
  }
  if (rec.conn_type == WAN_CONN_BRIDGED) {
    run_cmd("ifconfig %s down", port);
    run_cmd("brctl addif %s  %s ", LAN_BRIDGE, port);
    run_cmd("ifconfig %s up", port);
    return;
  }
  // Done before the link starts, so the DHCP or PPPoE client already talks with the cloned
  // address.
  clone_wan_mac(rec);
  run_cmd("ifconfig %s down", port);
  run_cmd("brctl delif %s  %s ", LAN_BRIDGE, port);
  run_cmd("ifconfig %s up", port);
  // Comes last because the port must be out of the bridge and up by now. For a type without a case
  // the port stays up with no client on it.
  start_wan_link(rec, n);
}

void clone_wan_mac(WanConfig rec) {
  const char *mac = rec.wan_clone_mac;
  // All zeros and an empty text both mean no cloning and are not logged; other text that is not a
  // MAC address is.
  if (strcmp(mac, "00:00:00:00:00:00") == 0) return;
  if (!is_mac(mac) || !is_ifname(rec.phy_inf_name)) {
    if (mac[0])
      log_warning("%s: WAN_CLONE_MAC is not a MAC address; not applied", rec.phy_inf_name);
    return;
  }
  // Many network drivers refuse a new hardware address while the interface is up, so it is taken
  // down first.
  run_cmd("ifconfig %s down", rec.phy_inf_name);
  run_cmd("ifconfig %s hw ether %s", rec.phy_inf_name, mac);
  run_cmd("ifconfig %s 0.0.0.0", rec.phy_inf_name);
}

void start_wan_link(WanConfig rec, int n) {
  switch (rec.conn_type) {
    case WAN_CONN_STATIC:
      start_wan_static(rec, n);
      break;
    case WAN_CONN_DHCP:
      start_wan_dhcp(rec, n);
      break;
    case WAN_CONN_PPPOE:
      // Repeated here because a restart of a single link does not pass through start_wans.
      run_cmd("echo '0' > /proc/fast_pppoe");
      start_wan_pppoe(rec, n);
      break;
    default:
      break;
  }
}

void start_wan_static(WanConfig rec, int n) {
  const char *port = rec.phy_inf_name;
  log_progress("CONFIG %s STATIC IP............................", port);
  if (!is_ifname(port)) return;
  // The three values stand or fall together: one bad value means no address and no link check,
  // while the MTU is still applied.
  bool addressing =
      is_ipv4(rec.wan_ip_addr) && is_ipv4(rec.wan_subnet_mask) && is_ipv4(rec.wan_default_gateway);
  if (addressing)
    run_cmd("ifconfig %s %s netmask %s", port, rec.wan_ip_addr, rec.wan_subnet_mask);
  else
    log_progress(
        "WAN %d: static address, netmask or gateway is not valid; no address, no link check", n);
  if (is_decimal(rec.fixed_ip_mtu_size)) run_cmd("ifconfig %s mtu %s", port, rec.fixed_ip_mtu_size);
  if (addressing)
    linkprobe_start(n, port, rec.wan_ip_addr, rec.wan_subnet_mask, rec.wan_default_gateway);
}

void start_wan_dhcp(WanConfig rec, int n) {
  const char *port = rec.phy_inf_name;
  log_progress("CONFIG %s DHCPC IP............................", port);
  if (!is_ifname(port)) return;
  if (is_decimal(rec.dhcp_mtu_size)) run_cmd("ifconfig %s mtu %s", port, rec.dhcp_mtu_size);
  start_dhcp_client(port, n);
  restart_upnp(WAN_CONN_DHCP);
}

void start_dhcp_client(const char *ifname, int n) {
  if (!ifname || !is_ifname(ifname)) return;
  char pid_file[64];
  snprintf(pid_file, sizeof pid_file, UDHCPC_PID_FILE, n);
  // -p makes the client write the pid file that restart_wan later looks up through the same
  // pattern. -s names a script per port, for example /usr/share/udhcpc/eth4.sh.
  char args[256];
  snprintf(args, sizeof args, "-i %s -p %s -s %s/%s.sh", ifname, pid_file, "/usr/share/udhcpc",
           ifname);
  // Ends a client already running for this WAN, so a repeated call does not leave two on one port.
  kill_pid_file(pid_file, "udhcpc");
  run_cmd("udhcpc %s >/dev/null 2>&1 &", args);
}

namespace {

// One pppd word: between single quotes, ' and \ escaped.
std::string pppd_word(const char *value) {
  // The name it's becomes 'it\'s'. Without the backslash the inner quote would end the word early.
  std::string w = "'";
  for (const char *p = value; *p; p++) {
    if (*p == '\'' || *p == '\\') w += '\\';
    w += *p;
  }
  return w + "'";
}

// pppd_word escapes only quotes and backslashes, so control characters must be refused beforehand.
// The unsigned cast lets bytes from 0x80 up pass; as signed char they would be negative and count
// as below 0x20.
bool has_control_char(const char *value) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

}  // namespace

// Only builds the text and touches neither files nor processes. *text is set only on success and
// *why only on failure.
bool build_pppoe_options(const WanConfig &rec, int n, std::string *text, std::string *why) {
  if (!is_ifname(rec.phy_inf_name)) {
    *why = "the port is not an interface name";
    return false;
  }
  const char *names[] = {rec.ppp_user_name, rec.ppp_password, rec.ppp_service_name,
                         rec.ppp_ac_name};
  for (const char *v : names)
    if (has_control_char(v)) {
      *why = "a PPPoE name or the password holds a control character";
      return false;
    }
  char pid_line[64];
  // PPP_PID_FILE is a string literal joined into the format, and its own %d takes n. restart_wan
  // uses the same pattern to find this pppd.
  snprintf(pid_line, sizeof pid_line, "pidfile " PPP_PID_FILE "\n", n);
  std::string t;
  t += "user " + pppd_word(rec.ppp_user_name) + "\n";
  t += "password " + pppd_word(rec.ppp_password) + "\n";
  t += "debug\nnoauth\n";
  t += pid_line;
  // nodetach keeps pppd in the foreground, so it is the & in start_wan_pppoe that sends it to the
  // background. persist makes it dial again after a lost connection.
  t += "noipdefault\nhide-password\ndefaultroute\npersist\nipcp-accept-remote\n"
       "ipcp-accept-local\nnodetach\nusepeerdns\n";
  // One configured size serves both directions; if it is not decimal, both lines are left out and
  // pppd decides.
  if (is_decimal(rec.ppp_mtu_size)) {
    t += std::string("mtu ") + rec.ppp_mtu_size + "\n";
    t += std::string("mru ") + rec.ppp_mtu_size + "\n";
  }
  t += "lcp-echo-interval 3600\nlcp-echo-failure 20\nktune\n"
       "default-asyncmap nopcomp noaccomp\nnovj nobsdcomp nodeflate\n";
  std::string service, ac;
  // An empty service or concentrator name leaves its option out, which puts no restriction on the
  // server that answers.
  if (rec.ppp_service_name[0])
    service = "rp_pppoe_service " + pppd_word(rec.ppp_service_name) + " ";
  if (rec.ppp_ac_name[0]) ac = "rp_pppoe_ac " + pppd_word(rec.ppp_ac_name) + " ";
  // The service, concentrator and port words follow the plugin path because pppd knows them only
  // once the plugin is loaded.
  t += "plugin /bin/rp-pppoe.so " + service + "  " + ac + "  " + rec.phy_inf_name + "\n";
  *text = t;
  return true;
}

void start_wan_pppoe(WanConfig rec, int n) {
  const char *port = rec.phy_inf_name;
  log_progress("CONFIG %s PPPOE ............................", port);
  if (!is_ifname(port)) return;
  restart_upnp(WAN_CONN_PPPOE);
  // Clears any IPv4 address on the Ethernet port; with PPPoE the address belongs to the ppp
  // interface.
  run_cmd("ifconfig %s 0.0.0.0", port);

  char path[64];
  snprintf(path, sizeof path, PPPOE_OPTIONS_FILE, n);
  std::string text, why;
  if (!build_pppoe_options(rec, n, &text, &why)) {
    log_warning("WAN %d: %s; pppd not started", n, why.c_str());
    return;
  }
  // Written by us, never through the shell: the file holds the password.
  if (!replace_file(path, text.c_str(), 0600)) {
    log_warning("WAN %d: cannot write %s; pppd not started", n, path);
    return;
  }
  // The command line carries only the path, so the account does not show up in the process list.
  run_cmd("pppd file  %s >/dev/null 2>&1 &", path);
}

// ---- Commands

void cmd_wan(CommandContext &) { start_wans(); }

void cmd_wanid(CommandContext &ctx) { restart_wan(parse_int32(ctx.argv[2])); }

// With all set to 1 the WAN filter is bypassed, so the 0 selects nothing.
void cmd_staticroute(CommandContext &) { apply_static_routes(0, 1); }
