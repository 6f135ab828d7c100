#include "dispatcher.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "connect.h"
#include "device_paths.h"
#include "filters.h"
#include "firewall.h"
#include "lan.h"
#include "policy_route.h"
#include "port_forward.h"
#include "portal.h"
#include "behavior.h"
#include "boot.h"
#include "qos.h"
#include "services.h"
#include "wan_config.h"
#include "wan_link.h"

// The command words: a row per feature, for example
//   {"portfw", 0, per_wan_action<apply_wan_portfw>},
//   {"wanid", 1, cmd_wanid},
// A word without a row runs nothing.
const Command kNetorchdCommands[] = {
    {"urlfilter", 0, call_action<apply_url_filter>},
    {"ipfilter", 0, cmd_ipfilter},
    {"macfilter", 0, cmd_macfilter},
    {"portfw", 0, per_wan_action<apply_wan_portfw>},
    {"dmz", 0, per_wan_action<apply_wan_dmz>},
    {"firewall", 0, cmd_firewall},
    {"behavior", 0, call_action<apply_user_behavior>},
    {"qos", 0, cmd_qos},
    {"igmpproxy", 0, call_action<start_igmp_proxy>},
    {"ntp", 0, cmd_ntp},
    {"ddns", 0, per_wan_action<start_ddns>},
    {"remote", 0, call_action<start_remote_web>},
    {"log", 0, call_action<start_syslog>},
    {"web", 0, call_action<start_web_server>},
    // The kind and at least the four values of ppp and static; a dhcp
    // event's fifth value is checked by the event itself.
    {"connect", 5, cmd_connect},
    {"init", 0, call_action<system_init>},
    {"lan", 0, cmd_lan},
    {"apaddrsev", 0, cmd_apaddrsev},
    {"wan", 0, cmd_wan},
    {"wanid", 1, cmd_wanid},
    {"staticroute", 0, cmd_staticroute},
    {"policyroute", 0, cmd_policyroute},
    {nullptr, 0, nullptr},
};

namespace {

void log_line(int priority, const char *fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  // After the messages of the lines run before it, and ahead of those of
  // the shells started next, which write to the same stdout.
  write_in_order(1, "%s\n", line);
  syslog(priority, "%s", line);
}

}  // namespace

void log_progress(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line(LOG_INFO, fmt, ap);
  va_end(ap);
}

void log_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line(LOG_WARNING, fmt, ap);
  va_end(ap);
}

int read_cloud_setting() {
  // Ten bytes as the cloud client's own tools keep it: longer values are cut.
  char value[10] = {0};
  read_config_key(WAN_CONF, "CLOUD_ENABLE", value, sizeof value);
  return atoi(value) == 1 ? 1 : 0;
}

int for_each_wan_up(void (*op)(const char *ifname, int n)) {
  int up = 0;
  for (int n = 1; n <= WAN_COUNT; n++) {
    char ifname[20] = {0};
    get_wan_ifname(ifname, sizeof ifname, n);
    if (!ifname[0]) continue;
    up++;
    op(ifname, n);
  }
  return up;
}

namespace {

const Command *find_command(const Command *table, const char *word) {
  for (const Command *c = table; c->word; c++)
    if (strcmp(c->word, word) == 0) return c;
  return nullptr;
}

// Delete first so that a repeated run leaves one rule, not two.
void remove_drop_rule(const char *ifname, int) {
  run_cmd("iptables -D FORWARD -t  mangle -o %s -j DROP", ifname);
}

void renew_drop_rule(const char *ifname, int n) {
  remove_drop_rule(ifname, n);
  run_cmd("iptables -A FORWARD -t  mangle -o %s -j DROP", ifname);
}

}  // namespace

void apply_whitelist_drop_rules(signed char whitelist) {
  for_each_wan_up(whitelist > 0 ? renew_drop_rule : remove_drop_rule);
}

int run_netorchd(int argc, char **argv, const Command *table) {
  CommandContext ctx{argc, argv, read_cloud_setting()};

  openlog(NETORCHD_NAME, 0, LOG_USER);
  printf("%s  %s  Starting.\n", NETORCHD_NAME, NETORCHD_VERSION);
  syslog(LOG_INFO, "%s  %s  Starting.", NETORCHD_NAME, NETORCHD_VERSION);

  int status = 1;
  if (argc < 2) {
    printf("Usage:[-d debug ] | [init ] [lan] [wan] \n");
  } else {
    const Command *cmd = find_command(table, argv[1]);
    if (cmd && argc - 2 >= cmd->args_needed) {
      // The shells the action starts write to the same stdout: keep the
      // banner ahead of their output when stdout is a pipe.
      fflush(stdout);
      cmd->action(ctx);
      status = 0;
    }
  }
  fflush(stdout);
  closelog();
  return status;
}
