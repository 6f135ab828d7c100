/*
 * Turns the gatekeep settings into a wifidog configuration and a running portal client, and opens
 * or closes the ngrok tunnel to the gateway's web pages. start_portal reads the mode, rebuilds the
 * ebtables marks of trusted ports and, in modes 1 and 2, has build_wifidog_conf check the values
 * and compose the text before it replaces the file. When the portal is off or its file cannot be
 * made, control ends in stop_portal_client; otherwise wifidog is started first, then mwan3 is
 * restarted and the portal's watchdog started. start_remote_web is separate: it tears the tunnel
 * down on each run and builds it again only when enabled.
 */
#include "portal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "if_helpers.h"
#include "outside_programs.h"
#include "policy_route.h"
#include "settings.h"
#include "value_checks.h"
#include "wan_config.h"

namespace {

// A gatekeep.conf value, or "" when the key is missing or longer than the
// field holds (a cut host name or path would point somewhere else).
std::string gatekeep_value(const ConfigEntry *entries, int count, const char *key,
                           size_t capacity) {
  char value[4096] = "";
  get_config_value(key, value, sizeof value, entries, count);
  // The terminating zero counts towards the capacity: with capacity 12, a value of 11 characters
  // passes and one of 12 comes back as "".
  if (strlen(value) >= capacity) return "";
  return value;
}

// The portal's path on the server: it stands in a block that wifidog closes
// with a brace, one word per option.
bool is_portal_path(const std::string &text) {
  if (text.empty()) return false;
  // Bytes from 0x80 up are refused whether char is signed or not: signed they are negative and
  // fail c <= ' ', unsigned they meet c >= 0x7f.
  for (char c : text)
    if (c <= ' ' || c >= 0x7f || c == '{' || c == '}' || c == '#' || c == '"' || c == '\'' ||
        c == '\\')
      return false;
  return true;
}

// The SSL switch as wifidog reads it: one word ("yes", "no", "1", "0").
bool is_switch_word(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A comma-separated list whose every item passes `item_ok`.
bool is_list_of(const std::string &text, bool (*item_ok)(const char *)) {
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Empty items are tested too: "a,,b" hands item_ok "a", "" and "b", and a comma at the end
    // adds a last empty item. An empty text counts as one empty item, so callers test for an empty
    // list first.
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!item_ok(item.c_str())) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool is_host(const char *text) { return is_domain_name(text) || is_ipv4(text); }

// LAN side ports whose clients may be trusted; ports 2 to 4 are WAN ports and
// count only while their WAN is bridged into the LAN.
struct TrustPort {
  const char *key;
  const char *port;
  int wan;  // 0: always a LAN port
};
// The crossed numbering matches build_port_list: port 2 is eth2 and belongs to WAN 4, port 4 is
// eth4 and belongs to WAN 2.
const TrustPort kTrustPorts[] = {
    {"WIFIDOG_TRUST_PORT1", "eth0", 0},
    {"WIFIDOG_TRUST_PORT2", "eth2", 4},
    {"WIFIDOG_TRUST_PORT3", "eth3", 3},
    {"WIFIDOG_TRUST_PORT4", "eth4", 2},
};

// Appends one mark rule per trusted port. It relies on the caller having flushed ebtables, since a
// second run without that would add the same rules again.
void add_trust_marks(const ConfigEntry *entries, int count) {
  for (const TrustPort &t : kTrustPorts) {
    if (gatekeep_value(entries, count, t.key, 12) != "1") continue;
    if (t.wan) {
      WanConfig rec;
      read_wan_config(&rec, t.wan);
      // A WAN with a connection of its own keeps its port out of the trusted set, even when the
      // port's setting is still 1.
      if (rec.conn_type != WAN_CONN_BRIDGED) continue;
    }
    run_cmd("ebtables -A INPUT  -i %s  -j mark --mark-set 0x80000 ", t.port);
  }
}

// Without the portal client the load balancer is still restarted: a connect
// event restarts it nowhere else, and a new link would never join it.
void stop_portal_client() {
  run_cmd("killall -15 wifidog");
  restart_mwan3();
}

}  // namespace

// Returns false with the first bad value's name in *why, leaving *text and *dropped untouched. A
// bad trusted list does not fail the build: it is left out and named in *dropped, for the caller
// to log.
bool build_wifidog_conf(int mode, const ConfigEntry *entries, int count, const char *gateway_mac,
                        const char *lan_addr, std::string *text, std::string *why,
                        std::string *dropped) {
  auto value = [&](const char *key, size_t capacity) {
    return gatekeep_value(entries, count, key, capacity);
  };
  std::string port = "2060", host, ssl = "no", http_port = "8080", path = "/cgi-bin/";
  if (mode == 1) {
    port = value("WIFIDOG_PORT", 12);
    host = value("WIFIDOG_AUTH_SERVER_NAME", 1024);
    ssl = value("WIFIDOG_AUTH_SERVER_SSLENABLE", 12);
    http_port = value("WIFIDOG_AUTH_SERVER_HTTPPORT", 12);
    path = value("WIFIDOG_AUTH_SERVER_PATH", 1024);
  } else {
    host = lan_addr ? lan_addr : "";
  }
  std::string timeout = value("WIFIDOG_CLI_TIMEOUT", 20);
  std::string urls = value("WIFIDOG_TRUST_URL", 4096);
  std::string macs = value("WIFIDOG_TRUST_MAC", 4096);

  // Checked in this order, so only the first failure is reported. The null test on gateway_mac
  // also protects the std::string built from it below.
  const struct {
    bool ok;
    const char *name;
  } needed[] = {
      {gateway_mac && is_plain_mac(gateway_mac), "MAC address of eth0"},
      {is_port(port.c_str()), "WIFIDOG_PORT"},
      {is_host(host.c_str()), mode == 1 ? "WIFIDOG_AUTH_SERVER_NAME" : "address of br0"},
      {is_switch_word(ssl), "WIFIDOG_AUTH_SERVER_SSLENABLE"},
      {is_port(http_port.c_str()), "WIFIDOG_AUTH_SERVER_HTTPPORT"},
      {is_portal_path(path), "WIFIDOG_AUTH_SERVER_PATH"},
      {is_decimal(timeout.c_str()), "WIFIDOG_CLI_TIMEOUT"},
  };
  for (const auto &n : needed) {
    if (n.ok) continue;
    *why = n.name;
    return false;
  }
  dropped->clear();
  if (!urls.empty() && !is_list_of(urls, is_domain_name)) {
    *dropped = "WIFIDOG_TRUST_URL";
    urls.clear();
  }
  // With both lists bad, *dropped reads "WIFIDOG_TRUST_URL WIFIDOG_TRUST_MAC".
  if (!macs.empty() && !is_list_of(macs, is_mac)) {
    *dropped += dropped->empty() ? "WIFIDOG_TRUST_MAC" : " WIFIDOG_TRUST_MAC";
    macs.clear();
  }

  // Blanks inside and at the ends of the lines are wifidog's file as the
  // portal servers expect it; keep them.
  std::string t;
  t += "GatewayID  " + std::string(gateway_mac) + " \n";
  t += "GatewayInterface br0\n";
  t += "GatewayPort " + port + "\n";
  t += "WdctlSocket /tmp/wdctl.sock\n";
  t += "AuthServer {\n";
  t += "Hostname  " + host + " \n";
  t += "SSLAvailable " + ssl + " \n";
  t += "HTTPPort " + http_port + " \n";
  t += "Path " + path + (mode == 1 ? " \n" : "\n");
  t += "}\n";
  t += "Daemon 0\n";
  if (!urls.empty()) t += "trustedurllist " + urls + " \n";
  if (!macs.empty()) t += "TrustedMACList " + macs + " \n";
  t += "CheckInterval  600 \n";
  t += "ClientTimeout  " + timeout + " \n";
  t += "FirewallRuleSet validating-users {\n";
  t += "\t  FirewallRule allow to 0.0.0.0/0 \n";
  t += "} \n";
  t += "FirewallRuleSet known-users {\n";
  t += "    FirewallRule allow to 0.0.0.0/0\n";
  t += "}\n";
  if (mode == 1) {
    t += "FirewallRuleSet auth-is-down { \n";
    t += "   FirewallRule allow to 0.0.0.0/0 \n";
    t += "} \n";
  }
  // Clients not yet logged in get DNS (53), DHCP (67) and plain HTTP (80), which they need to
  // obtain an address, resolve names and reach a web page.
  t += "FirewallRuleSet unknown-users { \n";
  t += "    FirewallRule allow udp port 53 \n";
  t += "    FirewallRule allow tcp port 53 \n";
  t += "    FirewallRule allow udp port 67 \n";
  t += "    FirewallRule allow tcp port 67 \n";
  t += "    FirewallRule allow tcp port 80 \n";
  t += " }\n";
  t += "FirewallRuleSet locked-users { \n";
  t += "   FirewallRule block to 0.0.0.0/0 \n";
  t += "} \n";
  *text = t;
  return true;
}

void start_portal() {
  char mac[20] = "", lan_addr[20] = "";
  getIfMac("eth0", mac, 0);
  getIfIp(LAN_BRIDGE, lan_addr);
  ConfigFile gatekeep(GATEKEEP_CONF);
  const ConfigEntry *entries = gatekeep.entries();
  int count = gatekeep.count();
  // A missing, empty or non-numeric value gives 0, which is the portal switched off.
  int mode = atoi(gatekeep_value(entries, count, "WIFIDOG_ENABLE", 1024).c_str());

  // Flushed before the mode is tested, so switching the portal off also removes the trust marks of
  // an earlier run.
  run_cmd("ebtables -F");
  if (mode == 0) {
    stop_portal_client();
    return;
  }
  run_cmd("echo '0' > /proc/fast_nat");
  add_trust_marks(entries, count);

  // Modes above 2 skip the build and start wifidog with whatever WIFIDOG_CONF already holds; a
  // negative mode ends in stop_portal_client.
  bool start = mode >= 1;
  if (mode == 1 || mode == 2) {
    std::string text, why, dropped;
    if (!build_wifidog_conf(mode, entries, count, mac, lan_addr, &text, &why, &dropped)) {
      log_warning("gatekeep: %s is not valid; the portal client is not started", why.c_str());
      start = false;
    } else {
      if (!dropped.empty())
        log_warning("gatekeep: %s is not valid; its trusted list is left out", dropped.c_str());
      if (!replace_file(WIFIDOG_CONF, text.c_str(), 0644)) {
        log_warning("gatekeep: cannot write %s; the portal client is not started", WIFIDOG_CONF);
        start = false;
      }
    }
  }
  if (!start) {
    stop_portal_client();
    return;
  }

  // The trailing & lets the run go on while wifidog lives; the pause after it gives the client
  // time to come up before mwan3 is restarted.
  run_cmd("wifidog  -c " WIFIDOG_CONF " >/dev/null 2>&1 &");
  log_progress("gatekeep start");
  pause_for_setting(SET_PORTAL_START_PAUSE_MS);

  int lock = open_lock_file("/var/wifidoglock", true);
  if (lock < 0) return;
  log_progress("start wanconfig");
  restart_mwan3();
  // The lock covers only the mwan3 restart and is given back before the second pause.
  close_lock_file(lock);
  log_progress("end wanconfig");

  pause_for_setting(SET_PORTAL_START_PAUSE_MS);
  gatekeep_check_start();
}

// The old tunnel and its watchdog go before the switch is read, so a run with REMOTE_WEB_ENABLE at
// 0 or missing is what turns remote access off.
void start_remote_web() {
  char enable[64] = "";
  read_config_key(WAN_CONF, "REMOTE_WEB_ENABLE", enable, sizeof enable);
  run_cmd("killall ngrok > /dev/null 2>&1");
  tunnel_check_stop();
  pause_for_setting(SET_REMOTE_WEB_PAUSE_MS);
  if (atoi(enable) == 0) return;

  nimbus_stop();
  const char *server = setting_text(SET_REMOTE_WEB_SERVER);
  std::string cfg =
      std::string("server_addr: \"") + server + ":30002\"\r\n" + "trust_host_root_certs: false\r\n";
  if (!is_domain_name(server))
    log_warning("remote web: %s is not a host name", SET_REMOTE_WEB_SERVER);
  // The name is tested first, so a bad one never reaches the file and the previous configuration
  // stays.
  if (!is_domain_name(server) || !replace_file(NGROK_CONF, cfg.c_str(), 0644)) {
    log_warning("remote web: cannot write %s", NGROK_CONF);
    run_cmd("killall telnetd");
    return;
  }
  pause_for_setting(SET_REMOTE_WEB_PAUSE_MS);
  // Every device without a readable MAC would share the empty sub-domain, and
  // with it each other's management pages.
  char tail[16] = "";
  // The tail must be exactly six characters: "a1b2c3" gives the sub-domain a1b2c3.remote.
  if (getIfMacTail(LAN_BRIDGE, tail, 0) != 0 || strlen(tail) != 6) {
    log_warning("remote web: %s has no MAC address; the tunnel is not started", LAN_BRIDGE);
    return;
  }
  run_cmd("/sbin/ngrok -subdomain=%s.remote -proto=http -config=" NGROK_CONF
          " 80 > /dev/null 2>&1 &",
          tail);
  // The watchdog starts only once ngrok has been launched, and the early returns above leave it
  // stopped.
  tunnel_check_start();
  run_cmd("telnetd");
}
