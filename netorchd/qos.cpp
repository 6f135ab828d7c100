#include "qos.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "app_signatures.h"
#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "filters.h"
#include "if_helpers.h"
#include "number_text.h"
#include "outside_programs.h"
#include "rule_db.h"
#include "value_checks.h"
#include "wan_config.h"

namespace {

// Every tc line is "<prefix>  <device> ...": two blanks after the prefix.
const char kQdiscAdd[] = "tc qdisc add dev";
const char kQdiscDel[] = "tc qdisc del dev";
const char kClassAdd[] = "tc class add dev";
const char kFilterAdd[] = "tc filter add dev";

// Time match of the IP-shaping rules (the tab is part of the text).
const char kIpQosTimeFormat[] = "-m time\t--timestart  %s  --timestop %s ";

// The name whose traffic is recognised by the address set that dnsmasq fills
// from the download service's DNS answers, not by the ndpi match.
const char kDownloadServiceApp[] = "xunlei";

int class_mark(int minor) { return 0x80000 + minor; }

// Handle of the sfq qdisc under the class of `minor`: unique on its device
// (minors are unique there) and clear of the root majors 11-14 and 40 and of
// the default leaves 102: and 502: (tc reads it as hex: 0x1010 upwards).
int leaf_handle(int minor) { return 1000 + minor; }

// A bandwidth of wan.conf as a number; anything that is not 1 to 9 digits
// counts as 0, like a missing key.
uint64_t bandwidth_value(const char *text) {
  return is_bandwidth(text) ? strtoull(text, nullptr, 10) : 0;
}

// WAN_SMARTQOS_L<k> and the like: atoi's reading, then kept within 0..100 so
// that a share never exceeds the link.
int percentage_value(const char *text) {
  int32_t v = parse_int32(text);
  if (v < 0) return 0;
  return v > 100 ? 100 : v;
}

// The three commands of one shaping class under the root class major:1 on
// `dev`. Smart shaping formats its integer ceiling to text first, which gives
// the same command line as its own "%ukbit" form.
void add_shaping_class(const char *dev, int major, int minor, const char *ceil_kbit) {
  char parent[16];
  char classid[24];
  snprintf(parent, sizeof parent, "%d:1", major);
  snprintf(classid, sizeof classid, "%d:%d", major, minor);
  run_cmd("%s  %s parent %s classid %s htb rate 32kbit ceil %skbit prio 2 quantum 30000", kClassAdd,
          dev, parent, classid, ceil_kbit);
  run_cmd("%s  %s parent %s handle %d: sfq perturb 10", kQdiscAdd, dev, classid,
          leaf_handle(minor));
  run_cmd("%s  %s parent %d:0 protocol ip prio 100 handle %d fw classid %s", kFilterAdd, dev, major,
          class_mark(minor), classid);
}

// The LAN side of br0 as "address" and prefix length; false when br0 has no
// usable address (rules would then read "-d /24").
bool lan_network(char *addr, int *prefix) {
  char mask[16] = {0};
  addr[0] = '\0';
  if (getIfIp(LAN_BRIDGE, addr) != 0 || getIfNetmask(LAN_BRIDGE, mask) != 0) return false;
  uint32_t mask_value;
  if (!is_ipv4(addr) || !parse_ipv4_host_order(mask, &mask_value)) return false;
  *prefix = mask_prefix_len(mask_value);
  return true;
}

// The download marks of one application name of a smart-shaping level.
void add_smart_mark(const char *lan_addr, int prefix, int class_id, const char *name, int mark) {
  if (!is_app_name(name)) {
    log_warning("shaping: an application name of class %d is not valid; no rule", class_id);
    return;
  }
  if (strcmp(name, kDownloadServiceApp) == 0) {
    // Download packets come from the service's servers: the set holds
    // their addresses, so it is matched on the source.
    run_cmd(
        "iptables -t mangle -A qos_rule -d %s/%d -m set --match-set xunlei src -j MARK "
        "--set-mark %d",
        lan_addr, prefix, mark);
  } else {
    run_cmd(
        "iptables -t mangle -A qos_rule -d %s/%d -m ndpi --%s  -j MARK --set-mark %d > "
        "/dev/null 2>&1",
        lan_addr, prefix, name, mark);
  }
}

}  // namespace

void read_smartqos_levels(int levels[QOS_LEVELS]) {
  for (int i = 0; i < QOS_LEVELS; i++) levels[i] = 0;
  ConfigFile wan(WAN_CONF);
  for (int i = 0; i < QOS_LEVELS; i++) {
    char key[32];
    char value[32] = {0};
    snprintf(key, sizeof key, "WAN_SMARTQOS_L%d", i + 1);
    wan.text(key, value, sizeof value);
    levels[i] = percentage_value(value);
  }
}

void apply_smart_qos(const char *ifname, int n, int wan_major, int lan_major,
                     uint64_t download_total) {
  int levels[QOS_LEVELS];
  read_smartqos_levels(levels);

  char lan_addr[16];
  int prefix = 0;
  bool lan_ok = lan_network(lan_addr, &prefix);
  if (!lan_ok) {
    log_warning("shaping: %s has no address; no download marks", LAN_BRIDGE);
  }

  char key[32];
  char up_text[32] = {0};
  snprintf(key, sizeof key, "WAN%d_UP_BW", n);
  read_config_key(WAN_CONF, key, up_text, sizeof up_text);
  uint64_t up = bandwidth_value(up_text);

  std::unique_ptr<AppFeatureList> names(new AppFeatureList);
  LevelClassList classes;
  for (int i = 0; i < QOS_LEVELS; i++) {
    int wan_minor = 10 + i;
    int lan_minor = 50 + i;
    // 64 bits: a percentage times a 9-digit bandwidth does not fit 32.
    char ceil_text[24];
    snprintf(ceil_text, sizeof ceil_text, "%" PRIu64, levels[i] * up / 100);
    add_shaping_class(ifname, wan_major, wan_minor, ceil_text);
    snprintf(ceil_text, sizeof ceil_text, "%" PRIu64, levels[i] * download_total / 100);
    add_shaping_class(LAN_BRIDGE, lan_major, lan_minor, ceil_text);

    if (!lan_ok) continue;
    load_level_classes(&classes, i);
    for (int c = 0; c < classes.count; c++) {
      load_app_features(names.get(), classes.classes[c]);
      for (int k = 0; k < names->count; k++)
        add_smart_mark(lan_addr, prefix, classes.classes[c], names->names[k],
                       class_mark(lan_minor));
    }
  }
}

void apply_ip_qos(const char *ifname, int n, int wan_major, int lan_major) {
  std::unique_ptr<IpQosList> rules(new IpQosList);
  load_ip_qos_rules(rules.get());

  int wan_minor = 10;
  int lan_minor = 50;
  uint64_t per_address_total = 0;
  for (int r = 0; r < rules->count; r++) {
    const IpQosRow &row = rules->rows[r];
    if (row.rule_status == 0) continue;

    // Everything the row puts into a command line is checked before any of
    // it is built: a row that fails takes no class number.
    const IpGroup &g = row.ip_group;
    uint32_t first = 0, last = 0;
    TimeMatch t;
    if (g.has_range != 1) {
      log_warning("IpQoS row %d: no address group; no shaping class", r + 1);
      continue;
    }
    if (!parse_ipv4_host_order(g.ip_start, &first) || !parse_ipv4_host_order(g.ip_end, &last)) {
      log_warning("IpQoS row %d: address range is not valid; no shaping class", r + 1);
      continue;
    }
    if (!is_bandwidth(row.bw_up) || !is_bandwidth(row.bw_down)) {
      log_warning("IpQoS row %d: bandwidth is not valid; no shaping class", r + 1);
      continue;
    }
    if (build_time_match(&row.time, kIpQosTimeFormat, &t) != 0) {
      log_warning("IpQoS row %d: time window is not valid; no shaping class", r + 1);
      continue;
    }
    bool per_address = row.qos_mode != 0;
    uint64_t addresses = first <= last ? uint64_t(last) - first + 1 : 0;
    if (per_address && addresses > QOS_PER_ADDRESS_MAX) {
      log_warning("IpQoS row %d: %" PRIu64
                  " addresses exceed %d for per-address shaping; "
                  "no shaping class",
                  r + 1, addresses, QOS_PER_ADDRESS_MAX);
      continue;
    }
    // Every packet walks these rules: a table of many large rows would cost
    // the router more than its shaping gives.
    if (per_address && per_address_total + addresses > QOS_PER_ADDRESS_TABLE_MAX) {
      log_warning("IpQoS row %d: %" PRIu64
                  " more addresses would pass %d shaped one by one in the table; no shaping class",
                  r + 1, addresses, QOS_PER_ADDRESS_TABLE_MAX);
      continue;
    }
    if (per_address) per_address_total += addresses;

    fast_nat_off();
    int up_mark = class_mark(wan_minor);
    int down_mark = class_mark(lan_minor);
    add_shaping_class(ifname, wan_major, wan_minor, row.bw_up);
    add_shaping_class(LAN_BRIDGE, lan_major, lan_minor, row.bw_down);

    if (!per_address) {
      run_cmd(
          "iptables -t mangle -A wan%d_qos_rule -m iprange --src-range %s-%s %s %s %s -j MARK "
          "--set-mark %d",
          n, g.ip_start, g.ip_end, t.time_part, t.weekday_prefix, t.day_list, up_mark);
      run_cmd(
          "iptables -t mangle -A qos_rule -m iprange --dst-range %s-%s %s %s %s -j MARK "
          "--set-mark %d",
          g.ip_start, g.ip_end, t.time_part, t.weekday_prefix, t.day_list, down_mark);
    } else {
      // 64-bit walk: it ends at the last address and never wraps past
      // 255.255.255.255; a start above the end gives no address.
      for (uint64_t a = first; a < uint64_t(first) + addresses; a++) {
        struct in_addr in;
        in.s_addr = htonl(static_cast<uint32_t>(a));
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in, addr, sizeof addr);
        run_cmd("iptables -t mangle -A wan%d_qos_rule -s %s %s %s %s -j MARK --set-mark %d", n,
                addr, t.time_part, t.weekday_prefix, t.day_list, up_mark);
        run_cmd("iptables -t mangle -A qos_rule -d %s %s %s %s -j MARK --set-mark %d", addr,
                t.time_part, t.weekday_prefix, t.day_list, down_mark);
      }
    }
    wan_minor++;
    lan_minor++;
  }
}

void apply_qos(const char *ifname, int n) {
  CmdBatch batch;
  if (!is_ifname(ifname)) {
    log_warning("shaping: WAN %d interface name is not valid; not shaped", n);
    return;
  }
  const int wan_major = n + 10;
  const int lan_major = QOS_LAN_MAJOR;

  run_cmd("%s  %s root >/dev/null 2>&1", kQdiscDel, ifname);
  run_cmd("%s  %s root >/dev/null 2>&1", kQdiscDel, LAN_BRIDGE);
  run_cmd("iptables -t mangle -F  qos_rule");
  run_cmd("iptables -t mangle -F  wan%d_qos_rule", n);

  // wan.conf read once for the bandwidths and the mode.
  ConfigFile wan(WAN_CONF);
  char key[32];
  char value[32];

  // The LAN side carries the downloads of every link that is up. 64 bits:
  // four 9-digit bandwidths overflow 32.
  uint64_t download_total = 0;
  for (int k = 1; k <= WAN_COUNT; k++) {
    char up_if[20] = {0};
    get_wan_ifname(up_if, sizeof up_if, k);
    if (!up_if[0]) continue;
    snprintf(key, sizeof key, "WAN%d_DW_BW", k);
    wan.text(key, value, sizeof value);
    download_total += bandwidth_value(value);
  }

  char up_text[32] = {0};
  snprintf(key, sizeof key, "WAN%d_UP_BW", n);
  wan.text(key, up_text, sizeof up_text);

  char smart[16] = {0};
  wan.text("WAN_SMARTQOS_ENABLED", smart, sizeof smart);

  run_cmd("%s  %s root handle %d:0 htb default 2 r2q 64", kQdiscAdd, ifname, wan_major);
  if (is_bandwidth(up_text)) {
    run_cmd("%s  %s parent %d:0 classid %d:1 htb rate %skbit ceil %skbit quantum 30000", kClassAdd,
            ifname, wan_major, wan_major, up_text, up_text);
    run_cmd("%s  %s parent %d:1 classid %d:2 htb rate 1kbit ceil %skbit prio 256 quantum 30000",
            kClassAdd, ifname, wan_major, wan_major, up_text);
  } else {
    log_warning("shaping: WAN%d_UP_BW is not a bandwidth; no WAN root classes", n);
  }
  run_cmd("%s  %s parent %d:2 handle 102: sfq perturb 10", kQdiscAdd, ifname, wan_major);

  run_cmd("%s  %s root handle %d:0 htb default 2 r2q 64", kQdiscAdd, LAN_BRIDGE, lan_major);
  run_cmd("%s  %s parent %d:0 classid %d:1 htb rate %" PRIu64 "kbit ceil %" PRIu64
          "kbit quantum 30000",
          kClassAdd, LAN_BRIDGE, lan_major, lan_major, download_total, download_total);
  run_cmd("%s  %s parent %d:1 classid %d:2 htb rate 1kbit ceil %" PRIu64
          "kbit prio 256 quantum 30000",
          kClassAdd, LAN_BRIDGE, lan_major, lan_major, download_total);
  run_cmd("%s  %s parent %d:2 handle 502: sfq perturb 10", kQdiscAdd, LAN_BRIDGE, lan_major);

  if (parse_int32(smart) == 1)
    apply_smart_qos(ifname, n, wan_major, lan_major, download_total);
  else
    apply_ip_qos(ifname, n, wan_major, lan_major);

  // The chip's own shaping would fight the HTB trees.
  run_cmd("echo \"0\"> /proc/qos");
}

void cmd_qos(CommandContext &ctx) {
  for_each_wan_up(apply_qos);
  if (ctx.cloud == 1) herald_notify(12);
}
