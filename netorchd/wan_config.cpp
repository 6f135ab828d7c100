/*
 * Translates between the WAN numbers 1 to 4 and the files that describe the links. Configuration
 * comes in from wan.conf through a table of key suffixes that fills one WanConfig record. Runtime
 * state goes out to /var/wan<n>_name, which the status writer replaces as a whole and
 * get_wan_ifname reads back. Both ends test the interface name, because it later becomes part of
 * shell commands. The code keeps no state of its own between calls.
 */
#include "wan_config.h"

#include <string>
#include <vector>

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "number_text.h"
#include "if_helpers.h"
#include "value_checks.h"

namespace {

// The text fields of WanConfig by key suffix, in the order they are read.
struct WanTextField {
  const char *suffix;
  // Added to the start of the record by read_wan_config, so members of WanConfig can be reordered
  // without touching the table.
  size_t offset;
  size_t size;
};

// Takes offset and size from the same member, so the two cannot disagree. It fits char arrays
// only; conn_type is a number and is read apart from the table.
#define WAN_TEXT(suffix, member) \
  { suffix, offsetof(WanConfig, member), sizeof(((WanConfig *)nullptr)->member) }

const WanTextField kWanTextFields[] = {
    WAN_TEXT("PHY_INF_NAME", phy_inf_name),
    WAN_TEXT("WAN_IP_ADDR", wan_ip_addr),
    WAN_TEXT("WAN_SUBNET_MASK", wan_subnet_mask),
    WAN_TEXT("WAN_DEFAULT_GATEWAY", wan_default_gateway),
    WAN_TEXT("FIXED_IP_MTU_SIZE", fixed_ip_mtu_size),
    WAN_TEXT("DNS_MODE", dns_mode),
    WAN_TEXT("DNS1", dns1),
    WAN_TEXT("DNS2", dns2),
    WAN_TEXT("DHCP_MTU_SIZE", dhcp_mtu_size),
    WAN_TEXT("PPP_USER_NAME", ppp_user_name),
    WAN_TEXT("PPP_PASSWORD", ppp_password),
    WAN_TEXT("PPP_SERVICE_NAME", ppp_service_name),
    WAN_TEXT("PPP_AC_NAME", ppp_ac_name),
    WAN_TEXT("PPP_MTU_SIZE", ppp_mtu_size),
    WAN_TEXT("UP_BW", up_bw),
    WAN_TEXT("DW_BW", dw_bw),
    WAN_TEXT("CHECKIP_ENABLE", checkip_enable),
    WAN_TEXT("DNS_PRIORITY", dns_priority),
    // The record reads CHECKIP_1/CHECKIP_2; the status file writes CHECKIP1/CHECKIP2.
    WAN_TEXT("CHECKIP_1", checkip_1),
    WAN_TEXT("CHECKIP_2", checkip_2),
    WAN_TEXT("BW_WEIGHT", bw_weight),
    WAN_TEXT("WEB_WAN_ACCESS", web_wan_access),
    WAN_TEXT("WEB_WAN_ACCESS_PORT", web_wan_access_port),
    WAN_TEXT("WAN_MAC_CLONE_ENABLED", wan_mac_clone_enabled),
    WAN_TEXT("WAN_CLONE_MAC", wan_clone_mac),
};

#undef WAN_TEXT

// Indexed by WAN number minus 1, and not in port order: WAN 2 is eth4, WAN 4 is eth2. Both
// directions of the mapping use this one table.
const char *const kWanPorts[WAN_COUNT] = {"eth1", "eth4", "eth3", "eth2"};

// A blank-separated list of dotted addresses; empty is a valid list. The
// connect events hand over lists with a leading or trailing blank.
bool is_address_list(const char *text) {
  char word[32];
  const char *p = text;
  while (*p) {
    if (*p == ' ') {
      p++;
      continue;
    }
    size_t len = strcspn(p, " ");
    if (len >= sizeof word) return false;
    memcpy(word, p, len);
    word[len] = '\0';
    if (!is_ipv4(word)) return false;
    p += len;
  }
  return true;
}

// Null and malformed values both become "", so the result can go straight to a %s. The pointer is
// the argument itself or a literal; nothing is copied.
const char *checked(const char *value, bool (*ok)(const char *)) {
  return value && ok(value) ? value : "";
}

// WAN<n>_CONN_TYPE of wan.conf, as atoi reads it.
int32_t conn_type_of(const ConfigFile &wan, int n) {
  char key[64];
  char work[1024] = {0};
  snprintf(key, sizeof key, "WAN%d_CONN_TYPE", n);
  wan.text(key, work, sizeof work);
  return parse_int32(work);
}

}  // namespace

void read_wan_config(WanConfig *rec, int n) {
  memset(rec, 0, sizeof *rec);
  ConfigFile wan(WAN_CONF);

  rec->conn_type = conn_type_of(wan, n);

  char key[64];
  for (const WanTextField &f : kWanTextFields) {
    snprintf(key, sizeof key, "WAN%d_%s", n, f.suffix);
    // For n = 2 and suffix DNS1 the key is WAN2_DNS1 and the text lands in rec->dns1.
    wan.text(key, reinterpret_cast<char *>(rec) + f.offset, f.size);
  }
}

int all_wans_bridged() {
  // One read of wan.conf for the four keys.
  ConfigFile wan(WAN_CONF);
  int bridged = 1;
  for (int n = 1; n <= WAN_COUNT && bridged; n++)
    if (conn_type_of(wan, n) != WAN_CONN_BRIDGED) bridged = 0;
  return bridged;
}

void wan_port_name(char *dest, size_t dest_size, int n) {
  if (n < 1 || n > WAN_COUNT || dest_size == 0) return;
  snprintf(dest, dest_size, "%s", kWanPorts[n - 1]);
}

int wan_index_of_port(const char *port) {
  for (int n = 1; n <= WAN_COUNT; n++)
    if (strcmp(port, kWanPorts[n - 1]) == 0) return n;
  return 0;
}

void get_wan_ifname(char *dest, size_t dest_size, int n) {
  char path[255];
  char key[255];
  snprintf(path, sizeof path, "/var/wan%d_name", n);
  snprintf(key, sizeof key, "WAN%d_IFNAME", n);

  ConfigFile status(path);
  if (status.count() > 0) {
    char value[64] = {0};
    status.text(key, value, sizeof value);
    // An empty value passes silently as a link that is down. A name too long for dest is refused
    // whole, since a cut name could denote another interface.
    if (value[0]) {
      // Every per-WAN command line carries this name.
      if (is_ifname(value) && strlen(value) < dest_size)
        memcpy(dest, value, strlen(value) + 1);
      else
        syslog(LOG_WARNING, "%s: WAN%d_IFNAME is not an interface name; WAN %d taken as down", path,
               n, n);
    }
  }
}

void write_wan_status_file(int type, const char *ifname, int n, const char *mac, const char *ip,
                           const char *netmask, const char *gateway, const char *dns,
                           const char *dns_priority, const char *check_switch,
                           const char *check_ip1, const char *check_ip2, const char *weight) {
  char path[64];
  snprintf(path, sizeof path, "/var/wan%d_name", n);

  // Checked before it is compared, so null or a text such as "on" leaves the switch empty and the
  // check off.
  const char *sw = checked(check_switch, is_decimal);
  bool check_on = parse_int32(sw) == 1;

  std::string text;
  // Each format takes the WAN number first and one text second. The buffer grows with the value,
  // so a long DNS list is not cut.
  auto add = [&](const char *fmt, const char *value) {
    std::vector<char> line(strlen(value) + 64);
    snprintf(line.data(), line.size(), fmt, n, value);
    text += line.data();
  };
  char type_line[64];
  snprintf(type_line, sizeof type_line, "WAN%d_TYPE=%d\n", n, type);
  text += type_line;
  add("WAN%d_IFNAME=%s\n", checked(ifname, is_ifname));
  add("WAN%d_MAC=%s\n", checked(mac, is_mac));
  add("WAN%d_IP=%s\n", checked(ip, is_ipv4));
  add("WAN%d_SUBNET=%s\n", checked(netmask, is_ipv4));
  add("WAN%d_GATEWAY=%s\n", checked(gateway, is_ipv4));
  add("WAN%d_DNS_PRIORITY=\"%s\"\n", checked(dns_priority, is_decimal));
  add("WAN%d_DNS=\"%s\"\n", checked(dns, is_address_list));
  add("WAN%d_CHECKIP_ENABLE=%s\n", sw);
  add("WAN%d_CHECKIP1=%s\n", check_on ? checked(check_ip1, is_ipv4) : "");
  add("WAN%d_CHECKIP2=%s\n", check_on ? checked(check_ip2, is_ipv4) : "");
  add("WAN%d_BW_WEIGHT=%s\n", checked(weight, is_decimal));
  // Replaced in one step, so a reader never sees half a file.
  if (!replace_file(path, text.c_str(), 0644)) syslog(LOG_ERR, "cannot write %s", path);
}

void write_link_flag(int n, int up) {
  if (up)
    run_cmd("echo \"1\" >/var/run/link%d", n);
  else
    run_cmd("echo \"0\" >/var/run/link%d", n);
}

int mask_prefix_len(uint32_t mask) {
  int bits = 0;
  for (int i = 31; i >= 0; i--)
    if (mask & (1u << i)) bits++;
  return bits;
}
