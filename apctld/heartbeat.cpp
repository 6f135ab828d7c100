#include "heartbeat.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ap_context.h"
#include "config_check.h"
#include "db_access.h"
#include "dev_info.h"
#include "device_clock.h"
#include "device_read.h"
#include "outside_programs.h"
#include "settings.h"
#include "snmp_access.h"
#include "text_conv.h"
#include "value_checks.h"
#include "watch_loop.h"

namespace {

bool IsUnicastIpv4(const unsigned char a[4]) {
  bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  bool multicast = a[0] >= 224 && a[0] <= 239;
  return !zero && !broadcast && !multicast;
}

// An offline write still pending from the AP's last watch loop must not
// land after this announcement: it is cancelled, and one being sent right
// now is waited for.
void CancelPendingOffline(ApContext *ctx, const char *mac) {
  for (;;) {
    LockApList(ctx);
    ApState *st = FindApLocked(ctx, mac);
    if (st) st->m_offline_pending = 0;
    bool writing = st && st->m_offline_writing;
    UnlockApList(ctx);
    if (!writing) return;
    pause_us(10 * 1000LL);
  }
}

void AnnounceOnline(ApContext *ctx, const char *mac, const char *ip) {
  CancelPendingOffline(ctx, mac);
  LogApEvent(mac, ip, AP_EVENT_ONLINE);
  SetDevUpgradeStatus(mac, "0");
  SetDevStatusByMac(mac, "1");
  uint32_t sn = 0;
  GetDevSnByMac(mac, &sn);
  herald_ap_presence(sn);
  bool settled = CheckApConfig(mac, ip);
  LockApList(ctx);
  if (ApState *st = FindApLocked(ctx, mac)) {
    st->m_reported_online = st->m_online;
    st->m_config_due = settled ? 0 : 1;
  }
  UnlockApList(ctx);
}

// Reads the AP at the heartbeat's address and stores it; the AP is managed
// from then on. False when the heartbeat is dropped or refused.
bool ReadAndStore(ApContext *ctx, const char *mac, const char *address) {
  char controller_clock[64];
  ReadControllerClock(controller_clock, sizeof controller_clock);

  bool known;
  char stored_ip[20] = "";
  LockApList(ctx);
  ApState *st = FindApLocked(ctx, mac);
  known = st != nullptr;
  bool managed_here = known && st->m_managed && strcmp(st->m_ip, address) == 0;
  if (known) memcpy(stored_ip, st->m_ip, sizeof stored_ip);
  UnlockApList(ctx);

  ProbeDev(address);
  if (managed_here) return false;

  // Every announcement reads the AP first: the stored row may be days old.
  std::unique_ptr<DevRecord> rec(new DevRecord);
  if (GetDevInfo(address, *rec) != 0) {
    printf("Device[%s] cannot be read; not taken under management\n", address);
    return false;
  }
  if (!SameMac(rec->m_dev_mac, mac)) {
    printf("Device[%s] reports MAC %s, the heartbeat %s; not taken under management\n", address,
           rec->m_dev_mac, mac);
    return false;
  }
  CorrectDevClock(address, *rec, controller_clock);

  bool moved = known && strcmp(stored_ip, address) != 0;
  char group_id[sizeof rec->m_wlan_group_id] = "";
  if (moved) {
    // The old row's group goes with the AP: the new row would start at
    // group 0 and the zero configuration would be pushed over the group's.
    uint32_t old_sn = 0;
    GetDevSnByMac(mac, &old_sn);
    std::unique_ptr<DevRecord> old(new DevRecord);
    if (old_sn != 0 && LoadDevInfo(*old, old_sn) == 0 && old->m_sn == old_sn)
      memcpy(group_id, old->m_wlan_group_id, sizeof group_id);
    group_id[sizeof group_id - 1] = '\0';
    DeleteDevInfoByMac(rec->m_dev_mac);
  }
  uint32_t sn = SaveDevInfo(*rec);
  if (sn == kDevSnInvalid) {
    printf("Device[%s] cannot be stored; not taken under management\n", address);
    LockApList(ctx);
    if (ApState *s = FindApLocked(ctx, mac)) s->m_managed = 0;
    UnlockApList(ctx);
    return false;
  }
  if (moved && group_id[0]) SetDevGroupId(sn, group_id);

  LockApList(ctx);
  ApState *s = FindApLocked(ctx, mac);
  if (!s) {
    ApState fresh(mac);
    fresh.m_reported_online = 0;
    try {
      s = const_cast<ApState *>(&*ctx->m_ap_set.insert(fresh).first);
    } catch (const std::bad_alloc &) {
      UnlockApList(ctx);
      throw;
    }
  }
  snprintf(s->m_ip, sizeof s->m_ip, "%s", address);
  s->m_online = 1;
  s->m_managed = 1;
  UnlockApList(ctx);
  return true;
}

}  // namespace

void NotificationMacText(const SnmpNotification &n, char *out, size_t size) {
  unsigned char b[6] = {0, 0, 0, 0, 0, 0};
  if (n.bindings.size() > 10 && n.bindings[10].type == SnmpValueType::Octets) {
    const std::string &bytes = n.bindings[10].bytes;
    memcpy(b, bytes.data(), bytes.size() < 6 ? bytes.size() : 6);
  }
  snprintf(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

bool AcceptHeartbeat(const SnmpNotification &n, char mac[20], char address[20], const char **why) {
  if (n.bindings.size() < 12) {
    *why = "fewer than 12 bindings";
    return false;
  }
  const SnmpNotifyBinding &m = n.bindings[10];
  const SnmpNotifyBinding &a = n.bindings[11];
  if (m.type != SnmpValueType::Octets || m.bytes.size() != 6) {
    *why = "binding 10 is no six-byte MAC";
    return false;
  }
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(a.bytes.data());
  if (a.type != SnmpValueType::IpAddress || a.bytes.size() != 4 || !IsUnicastIpv4(ip)) {
    *why = "binding 11 is no unicast IPv4 address";
    return false;
  }
  if (!inet_ntop(AF_INET, ip, address, 20) || n.source != address) {
    *why = "binding 11 is not the sender's address";
    return false;
  }
  NotificationMacText(n, mac, 20);
  return true;
}

void WaitForDatabase() {
  long retry = setting_long(SET_APCTLD_DB_RETRY_MS);
  long every = setting_long(SET_APCTLD_DB_WAIT_LOG_MS);
  if (retry < 1) retry = 1;
  if (every < 1) every = 1;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long next_line = 0;
  for (;;) {
    if (CountDevInfo() >= 0) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= next_line) {
      if (next_line == 0)
        syslog(LOG_INFO, "Waiting for the database\n");
      else
        syslog(LOG_WARNING, "Waiting for the database: no answer for %ld s\n", waited / 1000);
      next_line = (waited / every + 1) * every;
    }
    pause_us(retry * 1000LL);
  }
}

bool InitApList(ApContext *ctx) {
  LockApList(ctx);
  ctx->m_ap_set.clear();
  UnlockApList(ctx);
  std::unique_ptr<DevSnList> list(new DevSnList);
  if (GetDevSnList(list.get()) != 0) return false;
  std::unique_ptr<DevRecord> rec(new DevRecord);
  for (int i = 0; i < list->count; i++) {
    uint32_t sn = list->values[i];
    if (LoadDevInfo(*rec, sn) != 0) {
      // A row left out would stay as stored, online and unwatched.
      LockApList(ctx);
      ctx->m_ap_set.clear();
      UnlockApList(ctx);
      return false;
    }
    printf("InitApList dev ip %s  sn=%u  mac=%s\n", rec->m_dev_ip, sn, rec->m_dev_mac);
    bool online = atoi(rec->m_dev_status) == 1;
    ApState st(rec->m_dev_mac);
    snprintf(st.m_ip, sizeof st.m_ip, "%s", rec->m_dev_ip);
    st.m_online = st.m_tracing = st.m_managed = online ? 1 : 0;
    if (online) st.m_reported_online = 1;
    // The row may claim settings that a push cut short never gave the AP.
    st.m_config_due = online ? 1 : 0;
    LockApList(ctx);
    bool usable = false, no_memory = false;
    try {
      usable = is_mac(rec->m_dev_mac) && ctx->m_ap_set.insert(st).second;
    } catch (const std::bad_alloc &) {
      no_memory = true;
    }
    UnlockApList(ctx);
    if (usable) continue;
    if (no_memory) {
      // Not watched: offline until its next heartbeat brings it back.
      syslog(LOG_ERR, "DevInfo row %u skipped: out of memory\n", sn);
      if (online) SetDevStatusByIp(rec->m_dev_ip, "0");
      continue;
    }
    // A row that cannot be told apart from another AP's would be watched
    // under the wrong MAC, or never: it is left out, and not left online.
    syslog(LOG_WARNING, "DevInfo row %u skipped: MAC \"%s\" is no MAC or not unique\n", sn,
           rec->m_dev_mac);
    if (online) SetDevStatusByIp(rec->m_dev_ip, "0");
  }
  return true;
}

void ReleaseHeartbeatClaim(ApContext *ctx, const char *mac) {
  LockApList(ctx);
  auto it = ctx->m_claims.find(mac);
  if (it != ctx->m_claims.end()) ctx->m_claims.erase(it);
  ctx->m_heartbeat_threads--;
  UnlockApList(ctx);
}

void *ThreadFunc_RecvHeart(void *arg) {
  if (!arg) {
    printf("%s %d ap_states ERROR\n", "ThreadFunc_RecvHeart", __LINE__);
    return nullptr;
  }
  ApContext *ctx = static_cast<ApContext *>(arg);
  SnmpNotification n;
  char mac[30];
  TakeHandOver(ctx, &n, mac);
  ProcessHeartbeat(ctx, n);
  return nullptr;
}

void ProcessHeartbeat(ApContext *ctx, const SnmpNotification &n) {
  char mac[20], address[20];
  const char *why;
  NotificationMacText(n, mac, sizeof mac);
  bool watch = false;
  try {
    watch = AcceptHeartbeat(n, mac, address, &why) && ReadAndStore(ctx, mac, address);
    if (watch) {
      char ip[20];
      LockApList(ctx);
      ApState *st = FindApLocked(ctx, mac);
      bool announced = st && st->m_reported_online == 1;
      snprintf(ip, sizeof ip, "%s", st ? st->m_ip : address);
      UnlockApList(ctx);
      if (!announced) AnnounceOnline(ctx, mac, ip);
      // One watch loop per AP: the test and the mark are one step.
      LockApList(ctx);
      st = FindApLocked(ctx, mac);
      if (!st || st->m_tracing)
        watch = false;
      else
        st->m_tracing = 1;
      UnlockApList(ctx);
    }
  } catch (const std::bad_alloc &) {
    // The thread cannot go on; the process can.
    ReleaseApOutOfMemory(ctx, mac, false);
    watch = false;
  }
  // The AP is managed (or the heartbeat was refused): from here on its
  // state, not the claim, decides about its next heartbeat.
  ReleaseHeartbeatClaim(ctx, mac);
  if (!watch) return;
  try {
    TraceDevice(ctx, mac);
  } catch (const std::bad_alloc &) {
    // The loop ends; the AP's next heartbeat starts a new one.
    ReleaseApOutOfMemory(ctx, mac, true);
  }
}
