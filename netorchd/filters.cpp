#include "filters.h"

#include <stdio.h>

#include <memory>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "number_text.h"
#include "rule_db.h"
#include "value_checks.h"

namespace {

// Day names in the order of the day list (Sunday first) with the index of
// their flag in TimeGroup::day (Day_1 is Monday, Day_7 Sunday).
const struct {
  const char *name;
  int flag;
} kDayOrder[] = {{"Sun", 6}, {"Mon", 0}, {"Tue", 1}, {"Wed", 2},
                 {"Thu", 3}, {"Fri", 4}, {"Sat", 5}};

int firewall_key(const char *key) { return read_config_int(FIREWALL_CONF, key); }

// IP and MAC filters: 0 or less off, 2 blacklist, any other positive value
// whitelist.
enum FilterMode { FILTER_OFF, FILTER_BLACKLIST, FILTER_WHITELIST };

FilterMode filter_mode(const char *key) {
  int value = firewall_key(key);
  if (value <= 0) return FILTER_OFF;
  return value == 2 ? FILTER_BLACKLIST : FILTER_WHITELIST;
}

}  // namespace

void fast_nat_off() { run_cmd("echo '0' > /proc/fast_nat"); }

int build_time_match(const TimeGroup *group, const char *format, TimeMatch *match) {
  match->time_part[0] = match->weekday_prefix[0] = match->day_list[0] = '\0';
  if (group->has_time != 1) return 0;
  if (!is_time_of_day(group->start_time) || !is_time_of_day(group->end_time)) return -1;
    // Only fixed formats of the rule builders come here, each with two %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(match->time_part, sizeof match->time_part, format, group->start_time, group->end_time);
#pragma GCC diagnostic pop
  size_t len = 0;
  for (const auto &d : kDayOrder) {
    if (group->day[d.flag] != 1) continue;
    len += snprintf(match->day_list + len, sizeof match->day_list - len, "%s%s", len ? "," : "",
                    d.name);
  }
  if (len) snprintf(match->weekday_prefix, sizeof match->weekday_prefix, "--weekdays ");
  return 0;
}

int ip_filter_is_whitelist() { return filter_mode("IPPORTFILTER_ENABLED") == FILTER_WHITELIST; }
int mac_filter_is_whitelist() { return filter_mode("MACFILTER_ENABLED") == FILTER_WHITELIST; }

namespace {

// The skeleton the three filters share: the chain is flushed, and when the
// filter is on its table is read and each enabled row (fast NAT off for it)
// is checked, its time window built and its rules added. `bad_value` names
// the value that leaves a row out, or gives null.
template <typename List, typename BadValue, typename AddRules>
void rebuild_filter_chain(const char *chain, bool on, const char *table, void (*load)(List *),
                          const char *time_format, BadValue bad_value, AddRules add_rules) {
  CmdBatch batch;
  run_cmd("iptables -t mangle -F %s", chain);
  if (!on) return;  // the rows are not read when nothing uses them
  // A full table is hundreds of kilobytes: on the heap, not the stack.
  std::unique_ptr<List> rules(new List);
  load(rules.get());
  for (int i = 0; i < rules->count; i++) {
    const auto &r = rules->rows[i];
    if (r.status == 0) continue;
    fast_nat_off();
    if (const char *bad = bad_value(r)) {
      log_warning("%s row %d: %s is not valid; no rule", table, i + 1, bad);
      continue;
    }
    TimeMatch t;
    if (build_time_match(&r.time, time_format, &t) != 0) {
      log_warning("%s row %d: time window is not valid; no rule", table, i + 1);
      continue;
    }
    add_rules(r, t);
  }
}

// The verdict of the IP or MAC filter's rules for the mode of `key`; a
// whitelist is noted through `whitelist`, and null means the filter is off.
const char *list_filter_target(const char *key, signed char *whitelist) {
  FilterMode mode = filter_mode(key);
  if (mode == FILTER_WHITELIST) *whitelist = 1;
  if (mode == FILTER_OFF) return nullptr;
  return mode == FILTER_BLACKLIST ? "DROP" : "ACCEPT";
}

}  // namespace

void apply_url_filter() {
  rebuild_filter_chain(
      "wan_urlfilter", firewall_key("URLFILTER_ENABLED") == 1, "UrlFilter", load_url_filters,
      URL_MAC_TIME_FORMAT,
      [](const UrlFilterRow &r) -> const char * { return is_url_keyword(r.url) ? nullptr : "Url"; },
      [](const UrlFilterRow &r, const TimeMatch &t) {
        run_cmd(
            "iptables -A wan_urlfilter -t mangle -m string  --string  %s --algo bm  %s %s %s "
            "-j DROP",
            r.url, t.time_part, t.weekday_prefix, t.day_list);
      });
}

void apply_ip_filter(signed char *whitelist) {
  const char *target = list_filter_target("IPPORTFILTER_ENABLED", whitelist);
  rebuild_filter_chain(
      "wan_ipfilter", target != nullptr, "IpFilter", load_ip_filters, IP_TIME_FORMAT,
      [](const IpFilterRow &r) -> const char * {
        if (!is_ipv4(r.start_ip) || !is_ipv4(r.end_ip)) return "address range";
        if (!is_port(r.start_port) || !is_port(r.end_port)) return "port range";
        return nullptr;
      },
      [target](const IpFilterRow &r, const TimeMatch &t) {
        if (r.protocol == 0 || r.protocol == 2)
          run_cmd(
              "iptables -A wan_ipfilter -t mangle  -p TCP -m iprange --src-range %s-%s --dport "
              "%s:%s  %s %s %s  -j %s",
              r.start_ip, r.end_ip, r.start_port, r.end_port, t.time_part, t.weekday_prefix,
              t.day_list, target);
        if (r.protocol == 1 || r.protocol == 2)
          run_cmd(
              "iptables -A wan_ipfilter -t mangle  -p UDP -m iprange --src-range %s-%s --dport "
              "%s:%s  %s %s %s  -j %s",
              r.start_ip, r.end_ip, r.start_port, r.end_port, t.time_part, t.weekday_prefix,
              t.day_list, target);
      });
}

void apply_mac_filter(signed char *whitelist) {
  const char *target = list_filter_target("MACFILTER_ENABLED", whitelist);
  rebuild_filter_chain(
      "wan_macfilter", target != nullptr, "MacFilter", load_mac_filters, URL_MAC_TIME_FORMAT,
      [](const MacFilterRow &r) -> const char * { return is_mac(r.mac) ? nullptr : "Mac"; },
      [target](const MacFilterRow &r, const TimeMatch &t) {
        run_cmd("iptables -A wan_macfilter -t mangle -m mac --mac-source %s  %s %s %s   -j %s",
                r.mac, t.time_part, t.weekday_prefix, t.day_list, target);
      });
}
