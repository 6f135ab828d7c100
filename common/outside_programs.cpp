/*
 * Starts, stops and notifies the separate programs the gateway relies on, using fixed command
 * lines. Most wrappers hand their line to the shared runner and return its result, while the
 * provisioning calls at the end use system() directly. Where text from a caller goes into a line,
 * it is checked before anything runs. Two stops go by pid file or program name instead of a
 * command.
 */
#include "outside_programs.h"

#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include "cmd_runner.h"
#include "if_helpers.h"
#include "value_checks.h"

namespace {

// A serial prints as the unsigned 32-bit number it is. Through the one
// runner, so the AP programs' event lines are traced like every other line.
int run_serial_line(const char *fmt, uint32_t serial) __attribute__((format(printf, 1, 0)));
// The format must hold one unsigned long conversion, since the serial is widened to that type
// whatever the platform's uint32_t is.
int run_serial_line(const char *fmt, uint32_t serial) {
  char line[96];
  snprintf(line, sizeof line, fmt, static_cast<unsigned long>(serial));
  // Passed as an argument, not as the format, so a percent sign left in the finished line is not
  // expanded again.
  return run_cmd("%s", line);
}

}  // namespace

// ---- Event program

int herald_notify(int code) { return run_cmd(HERALD_NOTIFY_LINE, code); }
int herald_notify_later(void) { return run_cmd(HERALD_NOTIFY_LATER_LINE); }
int herald_notify_connect(void) { return run_cmd(HERALD_CONNECT_LINE); }

int herald_ap_added(uint32_t serial) { return run_serial_line(HERALD_AP_ADDED_LINE, serial); }
int herald_ap_changed(uint32_t serial) { return run_serial_line(HERALD_AP_CHANGED_LINE, serial); }
int herald_ap_presence(uint32_t serial) { return run_serial_line(HERALD_AP_PRESENCE_LINE, serial); }

// ---- Configuration server and client, cloud client, watchdogs

int vaultd_start(void) { return run_cmd(VAULTD_START_LINE); }
int vaultctl_start(void) { return run_cmd(VAULTCTL_START_LINE); }

int nimbus_start(void) { return run_cmd(NIMBUS_START_LINE); }
int nimbus_kill(void) { return run_cmd(NIMBUS_KILL_LINE); }
int nimbus_stop(void) { return run_cmd(NIMBUS_STOP_LINE); }
int nimbus_check_start(void) { return run_cmd(NIMBUS_CHECK_START_LINE); }
int nimbus_check_stop(void) { return run_cmd(NIMBUS_CHECK_STOP_LINE); }

int gatekeep_check_start(void) { return run_cmd(GATEKEEP_CHECK_START_LINE); }
int gatekeep_check_stop(void) { return run_cmd(GATEKEEP_CHECK_STOP_LINE); }
int tunnel_check_start(void) { return run_cmd(TUNNEL_CHECK_START_LINE); }
int tunnel_check_stop(void) { return run_cmd(TUNNEL_CHECK_STOP_LINE); }
int uplink_check_start(void) { return run_cmd(UPLINK_CHECK_START_LINE); }
int uplink_check_stop(void) { return run_cmd(UPLINK_CHECK_STOP_LINE); }

// ---- Static-link checker

int linkprobe_start(int wan, const char *ifname, const char *addr, const char *netmask,
                    const char *gateway) {
  // The null tests come first so that the checkers only see real strings; one bad value refuses
  // the whole start, and nothing runs.
  if (!ifname || !addr || !netmask || !gateway || !is_ifname(ifname) || !is_ipv4(addr) ||
      !is_ipv4(netmask) || !is_ipv4(gateway)) {
    syslog(LOG_ERR, "linkprobe wan%d: refused interface name or address", wan);
    return -1;
  }
  return run_cmd(LINKPROBE_START_LINE, wan, ifname, addr, netmask, gateway);
}

int linkprobe_stop(int wan) {
  char path[64];
  // The path depends on wan, so pass the number used at the start.
  snprintf(path, sizeof path, LINKPROBE_PID_FILE, wan);
  return kill_pid_file(path, LINKPROBE_NAME);
}

// ---- Scheduled restart, reload

int nightcycle_start(void) { return run_cmd(NIGHTCYCLE_START_LINE); }
int nightcycle_stop(void) { return kill_by_name(NIGHTCYCLE_NAME); }
int rekindle_run(void) { return run_cmd(REKINDLE_LINE); }

// ---- Factory provisioning

int idstamp_store_mac(const char *mac12) {
  // A refused MAC is the only case that returns -1; a failing store tool still gives 0.
  if (!is_plain_mac(mac12)) return -1;
  char line[64];
  snprintf(line, sizeof line, IDSTAMP_STORE_LINE, mac12);
  int status = system(line);
  (void)status;  // the tool goes on whatever the store tool reports
  return 0;
}

// This is system()'s wait status, not an exit code: on Linux, an exit code of 1 arrives as 256.
int latecycle_start(void) { return system(LATECYCLE_START_LINE); }
