#include "policy_route.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "cmd_runner.h"
#include "dispatcher.h"
#include "if_helpers.h"
#include "number_text.h"
#include "outside_programs.h"
#include "process_helpers.h"
#include "rule_db.h"
#include "settings.h"
#include "value_checks.h"
#include "wan_config.h"

namespace {

const size_t kListMax = 100;  // a WAN or port list: at most 99 characters

// Digits and "/" only ("1/2/4"); empty is allowed (no link, no port).
bool is_number_list(const char *text) {
  for (const char *p = text; *p; p++)
    if (!(*p >= '0' && *p <= '9') && *p != '/') return false;
  return true;
}

// The rule file is read as shell assignments: a selector that it takes as it
// stands must not end the value, split it into words, be expanded as a
// pattern, or break the syntax of the whole file; nor hold the comma that
// parts the rule's fields.
bool is_plain_selector(const char *text) { return is_shell_word(text) && !strchr(text, ','); }

// Splits `list` at "/" (empty pieces skipped) and appends, for each piece, a
// separator when the result is not empty and then what `piece_text` gives.
template <typename PieceText>
void build_list(const char *list, char *out, size_t out_size, PieceText piece_text) {
  if (out_size == 0) return;
  size_t cap = out_size < kListMax ? out_size : kListMax;
  std::string result;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", list ? list : "");
  char *save = nullptr;
  for (char *piece = strtok_r(copy, "/", &save); piece; piece = strtok_r(nullptr, "/", &save)) {
    if (!result.empty() && result.size() + 1 < cap) result += "/";
    std::string text = piece_text(piece);
    if (result.size() + text.size() < cap) result += text;
  }
  snprintf(out, out_size, "%s", result.c_str());
}

// A live dnsmasq (a killed one that is only a zombie holds no socket).
bool dnsmasq_running() {
  bool running = false;
  while (const ProcEntry *e = next_proc_entry())
    if (strcmp(e->command, "dnsmasq") == 0 && e->state[0] != 'Z') running = true;
  return running;
}

// A new dnsmasq started while the killed one still holds port 53 fails with
// "Address already in use" and leaves the LAN without DNS.
void restart_dnsmasq() {
  run_cmd("killall -9 dnsmasq");
  long wait_ms = setting_long(SET_DNSMASQ_STOP_WAIT_MS);
  const long step_ms = 20;
  for (long waited = 0; dnsmasq_running(); waited += step_ms) {
    if (waited >= wait_ms) {
      syslog(LOG_WARNING, "dnsmasq still running %ld ms after kill; starting it anyway", waited);
      break;
    }
    pause_us(step_ms * 1000LL);
  }
  run_cmd("dnsmasq -D -u root");
}

}  // namespace

uint32_t ip_to_uint(const char *text) {
  struct in_addr a;
  if (!text || inet_pton(AF_INET, text, &a) != 1) return 0xffffffffu;
  // Numeric order, first octet highest, on either byte order.
  return ntohl(a.s_addr);
}

int32_t ip_range_count(const char *first, const char *last) {
  return static_cast<int32_t>(ip_to_uint(last) - ip_to_uint(first) + 1u);
}

void build_wan_list(const char *list, int wan2, int wan3, int wan4, char *out, size_t out_size) {
  const int active[WAN_COUNT + 1] = {1, 1, wan2, wan3, wan4};
  build_list(list, out, out_size, [&](const char *piece) {
    int v = parse_int32(piece);
    if (v >= 2 && v <= 4 && !active[v]) return std::string();
    return std::string("WAN") + piece;
  });
}

void build_port_list(const char *list, int wan2, int wan3, int wan4, char *out, size_t out_size) {
  build_list(list, out, out_size, [&](const char *piece) {
    // LAN ports 2, 3 and 4 are the ports of WAN 4, 3 and 2.
    switch (parse_int32(piece)) {
      case 1:
        return std::string("eth0");
      case 2:
        return std::string(wan4 ? "" : "eth2");
      case 3:
        return std::string(wan3 ? "" : "eth3");
      case 4:
        return std::string(wan2 ? "" : "eth4");
      default:
        return std::string();
    }
  });
}

std::string dnsmasq_download_line() {
  const char *domain = setting_text(SET_DOWNLOAD_SERVICE_DOMAIN);
  if (!is_domain_name(domain)) return "";
  return std::string("ipset=/") + domain + "/xunlei\n";
}

void write_policy_routes() {
  // A full table is about 250 KiB: on the heap, not the small stack.
  std::unique_ptr<PolicyRouteList> rules(new PolicyRouteList);
  load_policy_routes(rules.get());

  int active[WAN_COUNT + 1] = {0, 1, 0, 0, 0};
  for (int w = 2; w <= WAN_COUNT; w++) {
    WanConfig rec;
    read_wan_config(&rec, w);
    active[w] = rec.conn_type != WAN_CONN_BRIDGED;
  }

  std::string file = "\n";  // the load balancer's script expects an empty first line
  std::string dnsmasq_lines;
  int domains = 0;
  int n = 0;
  for (int i = 0; i < rules->count; i++) {
    const PolicyRouteRow &r = rules->rows[i];
    if (r.status != 1) continue;
    int number = n++;
    int type = r.rule_type;
    if (type < POLICY_RANGE_A || type > POLICY_SELECTOR_B) continue;  // no line, still a number

    if (!is_number_list(r.rule_wan_name) || !is_decimal(r.rule_sticky) ||
        !is_decimal(r.rule_timeout)) {
      log_warning("PolicyRoute rule %d: WAN list, sticky or timeout value is not valid; no line",
                  number);
      continue;
    }
    char wans[kListMax];
    build_wan_list(r.rule_wan_name, active[2], active[3], active[4], wans, sizeof wans);

    char line[600];
    if (type == POLICY_RANGE_A || type == POLICY_RANGE_B) {
      if (!is_ipv4(r.rule_context1) || !is_ipv4(r.rule_context2)) {
        log_warning("PolicyRoute rule %d: range addresses are not valid; no line", number);
        continue;
      }
      if (ip_to_uint(r.rule_context2) < ip_to_uint(r.rule_context1)) {
        log_warning("PolicyRoute rule %d: range ends below its start; no line", number);
        continue;
      }
      snprintf(line, sizeof line, "POCLIY_ROUTE_RULE_%d=%d,%s/%d,%s,%s,%s\n", number, type,
               r.rule_context1, ip_range_count(r.rule_context1, r.rule_context2), wans,
               r.rule_sticky, r.rule_timeout);
    } else {
      const char *target = r.rule_context1;
      char ports[kListMax];
      bool ok = true;
      if (type == POLICY_LAN_PORTS) {
        ok = is_number_list(r.rule_context1);
        build_port_list(r.rule_context1, active[2], active[3], active[4], ports, sizeof ports);
        target = ports;
      } else if (type == POLICY_DOMAIN) {
        ok = is_domain_name(r.rule_context1);
      } else {
        ok = is_plain_selector(r.rule_context1);
      }
      if (!ok) {
        log_warning("PolicyRoute rule %d: selector is not valid; no line", number);
        continue;
      }
      snprintf(line, sizeof line, "POCLIY_ROUTE_RULE_%d=%d,%s,%s,%s,%s\n", number, type, target,
               wans, r.rule_sticky, r.rule_timeout);
    }
    file += line;

    if (type == POLICY_DOMAIN) {
      char ipset_line[300];
      snprintf(ipset_line, sizeof ipset_line, "ipset=/%s/url_ipset_%d\n", r.rule_context1, number);
      dnsmasq_lines += ipset_line;
      domains++;
      // A set that a rule uses cannot be destroyed: it is kept and emptied,
      // so the addresses of an earlier domain leave it.
      run_cmd("ipset create url_ipset_%d hash:net -exist", number);
      run_cmd("ipset flush url_ipset_%d", number);
    }
  }

  if (!replace_file(POLICY_ROUTE_FILE, file.c_str(), 0644)) {
    log_warning("cannot write %s", POLICY_ROUTE_FILE);
  }
  if (domains == 0) return;  // dnsmasq and its file stay as they are
  std::string conf = dnsmasq_download_line() + dnsmasq_lines;
  if (!replace_file(DNSMASQ_CONF, conf.c_str(), 0644)) {
    log_warning("cannot write %s; dnsmasq not restarted", DNSMASQ_CONF);
    return;
  }
  restart_dnsmasq();
}

void restart_mwan3() {
  uplink_check_stop();
  run_cmd("mwan3 stop");
  pause_for_setting(SET_MWAN3_RESTART_PAUSE_MS);
  run_cmd("mwan3 prepare_config");
  pause_for_setting(SET_MWAN3_RESTART_PAUSE_MS);
  run_cmd("mwan3 start");
  pause_for_setting(SET_MWAN3_RESTART_PAUSE_MS);
  uplink_check_start();
}

void cmd_policyroute(CommandContext &) {
  write_policy_routes();
  restart_mwan3();
}
