// The gateway's own settings: database account, SNMP community, event sink,
// host names, waits and time-outs. They live in one root-only file in the
// configuration-store format; a key that is missing there (or a missing file)
// takes its compiled default.
#ifndef GW_SETTINGS_H
#define GW_SETTINGS_H

#include <stddef.h>

#define GW_SETTINGS_PATH "/etc/gateway.conf"

// Database account for acconfig.
#define SET_DB_HOST "DB_HOST"
#define SET_DB_USER "DB_USER"
#define SET_DB_PASSWORD "DB_PASSWORD"  // secret: never print or log
#define SET_DB_NAME "DB_NAME"
#define SET_DB_CHARSET "DB_CHARSET"
#define SET_DB_SOCKET "DB_SOCKET"  // empty: the client library's default
// Connect, read and write time-out of every database connection, in seconds.
#define SET_DB_TIMEOUT_S "DB_TIMEOUT_S"
// The most database connections one AP program holds at once; a call waits
// for a free one.
#define SET_DB_MAX_CONNECTIONS "DB_MAX_CONNECTIONS"
// SNMP towards the APs.
#define SET_SNMP_COMMUNITY "SNMP_COMMUNITY"  // secret: never print or log
// Time-outs of one SNMP request to an AP, in milliseconds (one retry follows
// a time-out): single reads and liveness probes; bulk reads, SETs, the
// station list and the upgrade trigger.
#define SET_SNMP_TIMEOUT_MS "SNMP_TIMEOUT_MS"
#define SET_SNMP_BULK_TIMEOUT_MS "SNMP_BULK_TIMEOUT_MS"
// Where the AP event lines go.
#define SET_AP_EVENT_SINK "AP_EVENT_SINK"
// Pause before and after the daemons are stopped for a large upload, in
// milliseconds.
#define SET_UPGRADE_STOP_PAUSE_MS "UPGRADE_STOP_PAUSE_MS"
// Factory MAC provisioning (macprov), in milliseconds: how long it waits for
// the station's reply, the pause before asking again, and the pause before
// acknowledging the reply.
#define SET_MACPROV_REPLY_WAIT_MS "MACPROV_REPLY_WAIT_MS"
#define SET_MACPROV_RETRY_PAUSE_MS "MACPROV_RETRY_PAUSE_MS"
#define SET_MACPROV_ANSWER_PAUSE_MS "MACPROV_ANSWER_PAUSE_MS"
// Host name of the dynamic-DNS service that the DDNS client (phddns) updates.
#define SET_DDNS_SERVER "DDNS_SERVER"
// netorchd firewall: pause after the portal and cloud clients were stopped,
// before the per-WAN firewall is rebuilt, in milliseconds.
#define SET_FIREWALL_STOP_PAUSE_MS "FIREWALL_STOP_PAUSE_MS"
// Captive portal: pause after the portal client was started and again before
// its watchdog, in milliseconds.
#define SET_PORTAL_START_PAUSE_MS "PORTAL_START_PAUSE_MS"
// Remote web: pause after the tunnel client was stopped and again before it
// is started, in milliseconds.
#define SET_REMOTE_WEB_PAUSE_MS "REMOTE_WEB_PAUSE_MS"
// Host name of the remote-web tunnel server (written to /var/ngrok.cfg).
#define SET_REMOTE_WEB_SERVER "REMOTE_WEB_SERVER"
// WAN connect event: pause after the portal and cloud clients were stopped,
// before the link's firewall is rebuilt, in milliseconds.
#define SET_CONNECT_STOP_PAUSE_MS "CONNECT_STOP_PAUSE_MS"
// Default-configuration merge: pause after sync, before the configuration
// client runs, in milliseconds.
#define SET_CONFIG_SYNC_PAUSE_MS "CONFIG_SYNC_PAUSE_MS"
// netorchd WAN bring-up with no WAN active: pause before the cloud client is
// started again, in milliseconds.
#define SET_NO_WAN_CLOUD_PAUSE_MS "NO_WAN_CLOUD_PAUSE_MS"
// Load-balancer restart: pause after each of stop, prepare_config and start,
// in milliseconds.
#define SET_MWAN3_RESTART_PAUSE_MS "MWAN3_RESTART_PAUSE_MS"
// Longest wait for a killed dnsmasq to be gone before it is started again,
// in milliseconds.
#define SET_DNSMASQ_STOP_WAIT_MS "DNSMASQ_STOP_WAIT_MS"
// Domain of the download service whose DNS answers fill the address set
// xunlei (dnsmasq's first ipset line).
#define SET_DOWNLOAD_SERVICE_DOMAIN "DOWNLOAD_SERVICE_DOMAIN"
// The command runner: a file that receives every command line run (empty: no
// trace); "0" turns off the batching of iptables and tc lines, and "0" turns
// off starting plain lines without a shell (both "1" by default).
#define SET_CMD_TRACE "CMD_TRACE"
#define SET_CMD_BATCH "CMD_BATCH"
#define SET_CMD_DIRECT_START "CMD_DIRECT_START"
// apctld. Its periods and pauses are drawn as lower bound + a random part
// below the spread, in milliseconds: the watch period, the pause before a
// full re-read, the pause after a failed probe. A full re-read every
// APCTLD_REFRESH_PERIODS periods. A watch loop looks its AP up
// APCTLD_LOOKUP_TRIES times, APCTLD_LOOKUP_PAUSE_MS apart. The pause after
// each thread start (microseconds). The wait for the database at start-up:
// one try every APCTLD_DB_RETRY_MS for as long as it takes, a log line every
// APCTLD_DB_WAIT_LOG_MS. The first
// pause between tries of the offline write (it doubles). Thread stacks in
// KiB. The most heartbeat threads at once: the size of the AP table, so
// that a cold start of every AP is taken at once, while a flood of forged
// heartbeats still finds a bound.
#define SET_APCTLD_PERIOD_MIN_MS "APCTLD_PERIOD_MIN_MS"
#define SET_APCTLD_PERIOD_SPREAD_MS "APCTLD_PERIOD_SPREAD_MS"
#define SET_APCTLD_REFRESH_PERIODS "APCTLD_REFRESH_PERIODS"
#define SET_APCTLD_REFRESH_PAUSE_MIN_MS "APCTLD_REFRESH_PAUSE_MIN_MS"
#define SET_APCTLD_REFRESH_PAUSE_SPREAD_MS "APCTLD_REFRESH_PAUSE_SPREAD_MS"
#define SET_APCTLD_PROBE_PAUSE_MIN_MS "APCTLD_PROBE_PAUSE_MIN_MS"
#define SET_APCTLD_PROBE_PAUSE_SPREAD_MS "APCTLD_PROBE_PAUSE_SPREAD_MS"
#define SET_APCTLD_LOOKUP_TRIES "APCTLD_LOOKUP_TRIES"
#define SET_APCTLD_LOOKUP_PAUSE_MS "APCTLD_LOOKUP_PAUSE_MS"
#define SET_APCTLD_HANDOVER_PAUSE_US "APCTLD_HANDOVER_PAUSE_US"
#define SET_APCTLD_DB_RETRY_MS "APCTLD_DB_RETRY_MS"
#define SET_APCTLD_DB_WAIT_LOG_MS "APCTLD_DB_WAIT_LOG_MS"
#define SET_APCTLD_OFFLINE_RETRY_MS "APCTLD_OFFLINE_RETRY_MS"
#define SET_APCTLD_THREAD_STACK_KB "APCTLD_THREAD_STACK_KB"
#define SET_HEARTBEAT_THREADS_MAX "HEARTBEAT_THREADS_MAX"

// Text of a setting; the compiled default when the file does not set it.
// Unknown keys read as "". The result lives as long as the process.
const char *setting_text(const char *key);
// A setting read as a decimal number; its compiled default when the file's
// text is empty or not a number (0 for a key without a default).
long setting_long(const char *key);
// The compiled default of a setting read as a decimal number (0 without one).
long setting_default_long(const char *key);
// The same for a key the defaults table does not hold: `fallback` when it is
// empty or not a number.
long setting_long(const char *key, long fallback);
// True when the key is one whose value must never be printed or logged.
bool setting_is_secret(const char *key);
// Sleeps `us` microseconds, resumed after signals; below 1 is no pause. The
// one way the gateway's programs pause.
void pause_us(long long us);
// Sleeps for the milliseconds of a pause setting: below 1 is no pause, above
// a minute is taken as a minute, so a mistyped value cannot hold a program up
// for hours.
void pause_for_setting(const char *key);

// One line of the compiled defaults table.
struct SettingDefault {
  const char *key;
  const char *value;
  bool secret;
};

// The compiled defaults, in table order (`*count` rows): what a fresh
// settings file is written from.
const SettingDefault *setting_defaults(size_t *count);

#endif
