// Starting and stopping the gateway's programs that live outside this code
// base: the event program herald, the configuration server and client, the
// cloud client, the watchdog and checker scripts, the scheduled-restart and
// reload scripts, the MAC store tool and the delayed-reboot script.
//
// Every command line is written once, here; every caller goes through these
// functions so the programs always see the same arguments. No caller looks at
// what the programs do: the results are the shell's status, for tests.
//
// The command texts are fixed byte for byte, here and in the format strings
// the feature files hand to run_cmd: a double blank ("latecycle.sh  1 &"), a
// trailing blank ("... & ") or a closing ";" is part of the line the device
// runs, and the tests compare the traced lines exactly. Never tidy them.
//
// A background line never leaves the caller's standard output open: netorchd
// is often run by the web server, which waits for its output to end.
#ifndef GW_OUTSIDE_PROGRAMS_H
#define GW_OUTSIDE_PROGRAMS_H

#include <stdint.h>

// ---- Event program herald: class 5, then a code (and for code 4 a word).

// netorchd, in the foreground: code 5 after lan/apaddrsev, 12 after qos.
#define HERALD_NOTIFY_LINE "/bin/herald 5 %d"
// netorchd, code 0 fifteen seconds later (after ntp and firewall).
#define HERALD_NOTIFY_LATER_LINE "(sleep 15;herald 5 0) >/dev/null 2>&1 &"
// netorchd, code 0 five seconds after a WAN connect event.
#define HERALD_CONNECT_LINE "(sleep 5;herald 5 0  > /dev/null 2>&1) >/dev/null 2>&1 &"
// AP programs: a full store of an AP's row.
#define HERALD_AP_ADDED_LINE "/bin/herald 5 4 add#%lu >/dev/null 2>&1 &"
// AP programs: status or upgrade status of an AP changed by its MAC.
#define HERALD_AP_CHANGED_LINE "/bin/herald 5 4 mod#%lu >/dev/null 2>&1 &"
// apctld: an AP came online or went offline. apctld keeps its own standard
// output for its whole life, so this one needs no redirection.
#define HERALD_AP_PRESENCE_LINE "/bin/herald 5 4 mod#%lu &"

int herald_notify(int code);
int herald_notify_later(void);
int herald_notify_connect(void);
// The AP programs' event lines, through the command runner like every other
// line (traced). `serial` is the AP's Dev_Sn.
int herald_ap_added(uint32_t serial);
int herald_ap_changed(uint32_t serial);
int herald_ap_presence(uint32_t serial);

// ---- Configuration server and client

#define VAULTD_START_LINE "/sbin/vaultd >/dev/null 2>&1 &"
#define VAULTCTL_START_LINE "/sbin/vaultctl > /dev/null 2>&1 & "
int vaultd_start(void);
int vaultctl_start(void);

// ---- Cloud-management client and its watchdog

#define NIMBUS_START_LINE "/bin/nimbus > /dev/null 2>&1 &"
#define NIMBUS_KILL_LINE "killall -9 nimbus"
#define NIMBUS_STOP_LINE "killall nimbus > /dev/null 2>&1"
#define NIMBUS_CHECK_START_LINE "/usr/sbin/nimbus_check.sh > /dev/null 2>&1 &"
#define NIMBUS_CHECK_STOP_LINE "killall -9 nimbus_check.sh"
int nimbus_start(void);
int nimbus_kill(void);
int nimbus_stop(void);
int nimbus_check_start(void);
int nimbus_check_stop(void);

// ---- Watchdogs of the captive portal, the remote-web tunnel and the load balancer

#define GATEKEEP_CHECK_START_LINE "gatekeep_check.sh >/dev/null 2>&1 &"
#define GATEKEEP_CHECK_STOP_LINE "killall gatekeep_check.sh"
#define TUNNEL_CHECK_START_LINE "/usr/sbin/tunnel_check.sh > /dev/null 2>&1 &"
#define TUNNEL_CHECK_STOP_LINE "killall tunnel_check.sh > /dev/null 2>&1"
#define UPLINK_CHECK_START_LINE "/usr/sbin/uplink_check.sh >/dev/null &"
#define UPLINK_CHECK_STOP_LINE "killall uplink_check.sh"
int gatekeep_check_start(void);
int gatekeep_check_stop(void);
int tunnel_check_start(void);
int tunnel_check_stop(void);
int uplink_check_start(void);
int uplink_check_stop(void);

// ---- Static-link checker of WAN n; it writes its pid to LINKPROBE_PID_FILE.

#define LINKPROBE_START_LINE "linkprobe wan%d %s %s %s %s >/dev/null 2>&1 &"
#define LINKPROBE_PID_FILE "/var/run/linkprob-wan%d.pid"
#define LINKPROBE_NAME "linkprobe"
// -1 and nothing run when the interface name or an address is malformed.
int linkprobe_start(int wan, const char *ifname, const char *addr, const char *netmask,
                    const char *gateway);
// kill -9 of the pid in the checker's pid file; -1 when there is no valid pid
// or that process is not the checker.
int linkprobe_stop(int wan);

// ---- Scheduled-restart script and boot-time reload script

#define NIGHTCYCLE_START_LINE "/usr/sbin/nightcycle.sh >/dev/null 2>&1 &"
#define NIGHTCYCLE_NAME "nightcycle.sh"
#define REKINDLE_LINE "rekindle.sh"
int nightcycle_start(void);
int nightcycle_stop(void);
int rekindle_run(void);

// ---- Factory provisioning (macprov): MAC store tool and delayed reboot

#define IDSTAMP_STORE_LINE "echo %s >/var/mymac;idstamp set < /var/mymac;"
#define LATECYCLE_START_LINE "latecycle.sh  1 &"
// Only a text of exactly twelve hex digits is stored; -1 and nothing run
// otherwise, 0 once the line ran. Runs through the shell directly.
int idstamp_store_mac(const char *mac12);
int latecycle_start(void);

#endif
