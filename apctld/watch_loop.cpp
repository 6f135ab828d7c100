#include "watch_loop.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <syslog.h>

#include <memory>
#include <new>

#include "ap_context.h"
#include "config_check.h"
#include "dev_info.h"
#include "device_clock.h"
#include "device_read.h"
#include "outside_programs.h"
#include "settings.h"
#include "snmp_access.h"
#include "text_conv.h"

namespace {

// A wait of lower bound k plus a draw below m: k + floor(r * m / 2^31),
// r from the loop's own generator (0 .. 2^31 - 1).
long Draw(unsigned *seed, const char *min_key, const char *spread_key) {
  long k = setting_long(min_key);
  long m = setting_long(spread_key);
  long r = rand_r(seed) & 0x7fffffff;
  return k + static_cast<long>(static_cast<double>(r) * static_cast<double>(m) / 2147483648.0);
}

long RefreshPause(unsigned *seed) {
  return Draw(seed, SET_APCTLD_REFRESH_PAUSE_MIN_MS, SET_APCTLD_REFRESH_PAUSE_SPREAD_MS);
}

long ProbePause(unsigned *seed) {
  return Draw(seed, SET_APCTLD_PROBE_PAUSE_MIN_MS, SET_APCTLD_PROBE_PAUSE_SPREAD_MS);
}

// A full read counts only when the AP at the address is still this AP: an
// address taken over by another AP must not keep this one online, nor
// write the other AP's data into this row. `controller_clock`: the loop's
// clock text. *stored: the row now holds what the AP reported.
bool RefreshDevice(const char *mac, const char *ip, char *controller_clock, bool *stored) {
  *stored = false;
  std::unique_ptr<DevRecord> rec(new DevRecord);
  if (GetDevInfo(ip, *rec) != 0 || !SameMac(rec->m_dev_mac, mac)) return false;
  CorrectDevClock(ip, *rec, controller_clock);
  *stored = SaveDevInfo(*rec) != kDevSnInvalid;
  return true;
}

// A configuration check that is due runs on a row just stored from the AP:
// a row that still holds what a cut push claimed would compare as done.
void CheckConfigIfDue(ApContext *ctx, const char *mac, const char *ip) {
  LockApList(ctx);
  ApState *st = FindApLocked(ctx, mac);
  bool due = st && st->m_config_due;
  UnlockApList(ctx);
  if (!due) return;
  bool settled = CheckApConfig(mac, ip);
  LockApList(ctx);
  if (ApState *s = FindApLocked(ctx, mac)) s->m_config_due = settled ? 0 : 1;
  UnlockApList(ctx);
}

bool ProbeAnswered(const char *mac, const char *ip, unsigned *seed) {
  for (int i = 0; i < 3; i++) {
    char seen[20];
    if (ProbeDevMac(ip, seen, sizeof seen) == 0 && SameMac(seen, mac)) return true;
    pause_us(ProbePause(seed) * 1000LL);
  }
  return false;
}

// The row reads as offline, or no row has the MAC any more (nothing left
// to write).
bool OfflineStored(const char *mac) {
  char status[16] = "";
  int got = ReadDevStatus(mac, status, sizeof status);
  return got == 0 || (got == 1 && atoi(status) == 0);
}

// Writes the offline state until it lands, however long the database is
// away, unless the AP is announced online again first. Only the landing
// write starts the event program, with the row's serial.
void KeepOfflinePending(ApContext *ctx, const char *mac) {
  syslog(LOG_WARNING, "Dev: %s offline state not stored yet; kept until the database answers\n",
         mac);
  long first = setting_long(SET_APCTLD_OFFLINE_RETRY_MS);
  if (first < 1) first = 1;
  long pause = first;
  for (;;) {
    pause_us(pause * 1000LL);
    if (pause < 32 * first) pause *= 2;
    LockApList(ctx);
    ApState *st = FindApLocked(ctx, mac);
    bool go = st && st->m_offline_pending;
    if (go) st->m_offline_writing = 1;
    UnlockApList(ctx);
    if (!go) return;
    bool landed = UpdateDevStatusByMac(mac, "0") == 0 && OfflineStored(mac);
    LockApList(ctx);
    // Looked up again: the state is only valid under the lock.
    if (ApState *now = FindApLocked(ctx, mac)) {
      now->m_offline_writing = 0;
      if (landed) now->m_offline_pending = 0;
    }
    UnlockApList(ctx);
    if (landed) {
      uint32_t sn = 0;
      GetDevSnByMac(mac, &sn);
      herald_ap_changed(sn);
      syslog(LOG_INFO, "Dev: %s offline state stored\n", mac);
      return;
    }
  }
}

void DeclareOffline(ApContext *ctx, const char *mac, const char *ip) {
  LogApEvent(mac, ip, AP_EVENT_OFFLINE);
  SetDevStatusByMac(mac, "0");
  // Read back: an AP nobody watches must not stay online because one write
  // was lost; a row that is gone needs no write.
  bool stored = OfflineStored(mac);
  if (!stored) {
    pause_us(50);
    stored = UpdateDevStatusByMac(mac, "0") == 0 && OfflineStored(mac);
  }
  LockApList(ctx);
  if (ApState *st = FindApLocked(ctx, mac)) {
    st->m_reported_online = 0;
    st->m_tracing = 0;
    st->m_managed = 0;
    st->m_refresh_count = 0;
    st->m_poll_count = 0;
    st->m_offline_pending = stored ? 0 : 1;
  }
  UnlockApList(ctx);
  uint32_t sn = 0;
  GetDevSnByMac(mac, &sn);
  herald_ap_presence(sn);
  if (!stored) KeepOfflinePending(ctx, mac);
}

}  // namespace

void *ThreadFunc_TraceDev(void *arg) {
  ApContext *ctx = static_cast<ApContext *>(arg);
  char mac[30];
  TakeHandOver(ctx, nullptr, mac);
  try {
    TraceDevice(ctx, mac);
  } catch (const std::bad_alloc &) {
    // The loop ends; the AP's next heartbeat starts a new one.
    ReleaseApOutOfMemory(ctx, mac, true);
  }
  syslog(LOG_INFO, "Dev: %s Trace thread exit\n", mac);
  return nullptr;
}

void TraceDevice(ApContext *ctx, const char *mac) {
  // The loop's clock text is read once, here; the clock check renews its
  // date and hour when they no longer hold.
  char controller_clock[64];
  ReadControllerClock(controller_clock, sizeof controller_clock);
  // Each loop draws from its own generator: one loop's seeding must not
  // re-seed the others.
  struct timeval now;
  gettimeofday(&now, nullptr);
  unsigned seed = static_cast<unsigned>(now.tv_usec) ^
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&now) >> 4);
  long period = Draw(&seed, SET_APCTLD_PERIOD_MIN_MS, SET_APCTLD_PERIOD_SPREAD_MS);

  long tries = setting_long(SET_APCTLD_LOOKUP_TRIES);
  bool found = false;
  for (long i = 0; i < tries && !found; i++) {
    if (i > 0) pause_us(setting_long(SET_APCTLD_LOOKUP_PAUSE_MS) * 1000LL);
    LockApList(ctx);
    if (ApState *st = FindApLocked(ctx, mac)) {
      st->m_tracing = 1;
      st->m_refresh_count = 0;
      st->m_poll_count = 0;
      found = true;
    }
    UnlockApList(ctx);
  }
  if (!found) return;

  unsigned long refresh_every =
      static_cast<unsigned long>(setting_long(SET_APCTLD_REFRESH_PERIODS));
  for (;;) {
    char ip[20];
    LockApList(ctx);
    ApState *st = FindApLocked(ctx, mac);
    bool due = st->m_refresh_count >= refresh_every;
    memcpy(ip, st->m_ip, sizeof ip);
    UnlockApList(ctx);
    if (due) {
      pause_us(RefreshPause(&seed) * 1000LL);
      bool stored = false;
      if (!RefreshDevice(mac, ip, controller_clock, &stored)) {
        pause_us(RefreshPause(&seed) * 1000LL);
        if (!ProbeAnswered(mac, ip, &seed)) {
          DeclareOffline(ctx, mac, ip);
          return;
        }
      }
      if (stored) CheckConfigIfDue(ctx, mac, ip);
      LockApList(ctx);
      st->m_refresh_count = 0;
      st->m_poll_count = 0;
      UnlockApList(ctx);
    }
    LockApList(ctx);
    st->m_refresh_count++;
    st->m_poll_count++;
    UnlockApList(ctx);
    pause_us(period * 1000LL);
  }
}
