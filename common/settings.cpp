/*
 * Answers setting lookups from one table per process: the compiled defaults, overlaid with the
 * lines of the settings file. The first lookup builds it under a once flag, and later ones only
 * read it, so they need no lock and returned texts stay valid. An edit of the file is therefore
 * seen only by processes started afterwards. Numbers are parsed while loading, which leaves one
 * hash lookup for each numeric read, and the pauses are built on those reads.
 */
#include "settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config_store.h"

namespace {

// The gateway's defaults. Keep one line per setting.
const SettingDefault kDefaults[] = {
    {SET_DB_HOST, "localhost", false},
    {SET_DB_USER, "root", false},
    {SET_DB_PASSWORD, "q8wzn2rt6hbm", true},
    {SET_DB_NAME, "acconfig", false},
    {SET_DB_CHARSET, "utf8", false},
    {SET_DB_SOCKET, "", false},
    {SET_DB_TIMEOUT_S, "30", false},
    {SET_DB_MAX_CONNECTIONS, "32", false},
    {SET_SNMP_COMMUNITY, "q8wzn2rt6hbm", true},
    {SET_SNMP_TIMEOUT_MS, "10000", false},
    {SET_SNMP_BULK_TIMEOUT_MS, "15000", false},
    {SET_AP_EVENT_SINK, "/dev/null", false},
    {SET_UPGRADE_STOP_PAUSE_MS, "5000", false},
    {SET_MACPROV_REPLY_WAIT_MS, "2000", false},
    {SET_MACPROV_RETRY_PAUSE_MS, "1000", false},
    {SET_MACPROV_ANSWER_PAUSE_MS, "1000", false},
    {SET_DDNS_SERVER, "ddns.example.net", false},
    {SET_FIREWALL_STOP_PAUSE_MS, "5000", false},
    {SET_PORTAL_START_PAUSE_MS, "2000", false},
    {SET_REMOTE_WEB_PAUSE_MS, "2000", false},
    {SET_REMOTE_WEB_SERVER, "tunnel.example.net", false},
    {SET_CONNECT_STOP_PAUSE_MS, "5000", false},
    {SET_CONFIG_SYNC_PAUSE_MS, "1000", false},
    {SET_NO_WAN_CLOUD_PAUSE_MS, "1000", false},
    {SET_MWAN3_RESTART_PAUSE_MS, "2000", false},
    {SET_DNSMASQ_STOP_WAIT_MS, "2000", false},
    {SET_DOWNLOAD_SERVICE_DOMAIN, "download.example.net", false},
    {SET_CMD_TRACE, "", false},
    {SET_CMD_BATCH, "1", false},
    {SET_CMD_DIRECT_START, "1", false},
    {SET_APCTLD_PERIOD_MIN_MS, "20000", false},
    {SET_APCTLD_PERIOD_SPREAD_MS, "20000", false},
    {SET_APCTLD_REFRESH_PERIODS, "6", false},
    {SET_APCTLD_REFRESH_PAUSE_MIN_MS, "10000", false},
    {SET_APCTLD_REFRESH_PAUSE_SPREAD_MS, "10000", false},
    {SET_APCTLD_PROBE_PAUSE_MIN_MS, "1000", false},
    {SET_APCTLD_PROBE_PAUSE_SPREAD_MS, "10000", false},
    {SET_APCTLD_LOOKUP_TRIES, "21", false},
    {SET_APCTLD_LOOKUP_PAUSE_MS, "1000", false},
    {SET_APCTLD_HANDOVER_PAUSE_US, "5000", false},
    {SET_APCTLD_DB_RETRY_MS, "2000", false},
    {SET_APCTLD_DB_WAIT_LOG_MS, "60000", false},
    {SET_APCTLD_OFFLINE_RETRY_MS, "1000", false},
    {SET_APCTLD_THREAD_STACK_KB, "256", false},
    {SET_HEARTBEAT_THREADS_MAX, "300", false},
};

// A setting's text and, when it is a decimal number, its value; looked up
// by the key's characters without building a string (the AP programs read
// waits in every loop pass).
struct Setting {
  std::string text;
  // Two numbers are kept because the file may replace a good default with a text that is no
  // number: with "abc" over "30", is_number is false and setting_long(key) still finds 30 in
  // default_number.
  bool is_number = false;
  long number = 0;
  bool default_is_number = false;
  long default_number = 0;
};

// The whole text must be used up: "30" gives 30, while "30s" stops at the "s" and fails. On
// failure `*value` keeps what it had.
bool decimal_value(const char *text, long *value) {
  if (!text[0]) return false;
  // strtol reports overflow only through errno and does not clear it on success, so a stale error
  // would reject a good number.
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno || *end) return false;
  *value = v;
  return true;
}

std::once_flag g_once;
// Keys view the defaults' texts or `g_file_keys`; neither moves.
std::unordered_map<std::string_view, Setting> *g_values;
// A deque because appending leaves its existing strings where they are; a vector would move them
// as it grows, and the map's keys would view freed memory.
std::deque<std::string> *g_file_keys;

void load_settings() {
  auto *values = new std::unordered_map<std::string_view, Setting>;
  auto *file_keys = new std::deque<std::string>;
  for (const SettingDefault &d : kDefaults) {
    Setting &v = (*values)[d.key];
    v.text = d.value;
    v.default_is_number = decimal_value(d.value, &v.default_number);
  }

  struct stat st;
  // Without a file the overlay is skipped and the defaults stand.
  if (stat(GW_SETTINGS_PATH, &st) == 0) {
    // The file holds the database password: it must not be readable by others.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
      syslog(LOG_WARNING, "%s is readable by others; it should be mode 0600", GW_SETTINGS_PATH);
    // On the heap: the first reader may be a thread with a small stack.
    std::unique_ptr<ConfigFile> file(new ConfigFile(GW_SETTINGS_PATH));
    const ConfigEntry *entries = file->entries();
    // Backwards, so that the first line of a key wins, as get_config_value
    // reads the configuration store.
    for (int i = file->count() - 1; i >= 0; i--) {
      if (!entries[i].key[0]) continue;
      auto it = values->find(entries[i].key);
      if (it == values->end()) {
        // The key is copied first and the map views the copy, since `file` is destroyed at the end
        // of this block. Such a key has no default, so setting_long(key) gives 0 unless its text
        // is a number.
        file_keys->emplace_back(entries[i].key);
        it = values->emplace(file_keys->back(), Setting()).first;
      }
      // An empty value replaces the default as well: setting_text then returns "", while
      // setting_long(key) falls back to the default's number.
      it->second.text = strip_char_ends(entries[i].value, '"');
    }
  }
  // Runs after the overlay, so that `number` belongs to the text that won.
  for (auto &kv : *values)
    kv.second.is_number = decimal_value(kv.second.text.c_str(), &kv.second.number);
  g_values = values;
  g_file_keys = file_keys;
}

const Setting *find_setting(const char *key) {
  std::call_once(g_once, load_settings);
  auto it = g_values->find(key);
  return it == g_values->end() ? nullptr : &it->second;
}

}  // namespace

const SettingDefault *setting_defaults(size_t *count) {
  *count = sizeof kDefaults / sizeof kDefaults[0];
  return kDefaults;
}

const char *setting_text(const char *key) {
  const Setting *s = find_setting(key);
  return s ? s->text.c_str() : "";
}

// The fallback covers an unknown key as well as a text that is no number.
long setting_long(const char *key, long fallback) {
  const Setting *s = find_setting(key);
  return s && s->is_number ? s->number : fallback;
}

long setting_default_long(const char *key) {
  const Setting *s = find_setting(key);
  return s && s->default_is_number ? s->default_number : 0;
}

long setting_long(const char *key) { return setting_long(key, setting_default_long(key)); }

// Scans the compiled table directly, so it neither loads nor depends on the settings file.
bool setting_is_secret(const char *key) {
  for (const SettingDefault &d : kDefaults)
    if (strcmp(d.key, key) == 0) return d.secret;
  return false;
}

void pause_for_setting(const char *key) {
  long ms = setting_long(key);
  if (ms <= 0) return;
  if (ms > 60000) ms = 60000;
  pause_us(ms * 1000LL);
}

void pause_us(long long us) {
  if (us <= 0) return;
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500000 us
  // becomes 1 s and 500000000 ns.
  struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  // An interrupted nanosleep writes the time left into `t`, so the next pass sleeps only the
  // remainder.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
