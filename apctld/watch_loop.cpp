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
long Draw(unsigned *seed, const char *min_key, long min_default, const char *spread_key,
          long spread_default) {
  long k = setting_long(min_key, min_default);
  long m = setting_long(spread_key, spread_default);
  long r = rand_r(seed) & 0x7fffffff;
  return k + static_cast<long>(static_cast<double>(r) * static_cast<double>(m) / 2147483648.0);
}

long RefreshPause(unsigned *seed) {
  return Draw(seed, SET_APCTLD_REFRESH_PAUSE_MIN_MS, 10000, SET_APCTLD_REFRESH_PAUSE_SPREAD_MS,
              10000);
}

long ProbePause(unsigned *seed) {
  return Draw(seed, SET_APCTLD_PROBE_PAUSE_MIN_MS, 1000, SET_APCTLD_PROBE_PAUSE_SPREAD_MS, 10000);
}

bool SameMac(const char *a, const char *b) { return strncasecmp(a, b, 17) == 0 && strlen(a) == 17; }

// A full read counts only when the AP at the address is still this AP: an
// address taken over by another AP must not keep this one online, nor
// write the other AP's data into this row.
bool RefreshDevice(const char *mac, const char *ip) {
  std::unique_ptr<DevRecord> rec(new DevRecord);
  if (GetDevInfo(ip, *rec) != 0 || !SameMac(rec->m_dev_mac, mac)) return false;
  char controller_clock[64];
  ReadControllerClock(controller_clock, sizeof controller_clock);
  CorrectDevClock(ip, *rec, controller_clock);
  SaveDevInfo(*rec);
  return true;
}

bool ProbeAnswered(const char *mac, const char *ip, unsigned *seed) {
  for (int i = 0; i < 3; i++) {
    char seen[20];
    if (ProbeDevMac(ip, seen, sizeof seen) == 0 && SameMac(seen, mac)) return true;
    PauseMs(ProbePause(seed));
  }
  return false;
}

void DeclareOffline(ApContext *ctx, const char *mac, const char *ip) {
  LogApEvent(mac, ip, AP_EVENT_OFFLINE);
  // Written until it reads back as 0: an AP nobody watches must not stay
  // online because one write was lost.
  long pause = setting_long(SET_APCTLD_OFFLINE_RETRY_MS, 1000);
  for (int attempt = 1;; attempt++) {
    SetDevStatusByMac(mac, "0");
    char status[16] = "1";
    GetDevStatus(mac, status, sizeof status);
    if (atoi(status) == 0) break;
    if (attempt == 5) {
      syslog(LOG_ERR, "Dev: %s could not be marked offline in the database\n", mac);
      break;
    }
    PauseMs(pause);
    pause *= 2;
  }
  LockApList(ctx);
  if (ApState *st = FindApLocked(ctx, mac)) {
    st->m_reported_online = 0;
    st->m_tracing = 0;
    st->m_managed = 0;
    st->m_refresh_count = 0;
    st->m_poll_count = 0;
  }
  UnlockApList(ctx);
  uint32_t sn = 0;
  GetDevSnByMac(mac, &sn);
  herald_ap_presence(sn);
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
  // Each loop draws from its own generator: one loop's seeding must not
  // re-seed the others.
  struct timeval now;
  gettimeofday(&now, nullptr);
  unsigned seed = static_cast<unsigned>(now.tv_usec) ^
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&now) >> 4);
  long period = Draw(&seed, SET_APCTLD_PERIOD_MIN_MS, 20000, SET_APCTLD_PERIOD_SPREAD_MS, 20000);

  long tries = setting_long(SET_APCTLD_LOOKUP_TRIES, 21);
  bool found = false;
  for (long i = 0; i < tries && !found; i++) {
    if (i > 0) PauseMs(setting_long(SET_APCTLD_LOOKUP_PAUSE_MS, 1000));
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
      static_cast<unsigned long>(setting_long(SET_APCTLD_REFRESH_PERIODS, 6));
  for (;;) {
    char ip[20];
    LockApList(ctx);
    ApState *st = FindApLocked(ctx, mac);
    bool due = st->m_refresh_count >= refresh_every;
    memcpy(ip, st->m_ip, sizeof ip);
    UnlockApList(ctx);
    if (due) {
      PauseMs(RefreshPause(&seed));
      if (!RefreshDevice(mac, ip)) {
        PauseMs(RefreshPause(&seed));
        if (!ProbeAnswered(mac, ip, &seed)) {
          DeclareOffline(ctx, mac, ip);
          return;
        }
      }
      LockApList(ctx);
      st->m_refresh_count = 0;
      st->m_poll_count = 0;
      UnlockApList(ctx);
    }
    LockApList(ctx);
    st->m_refresh_count++;
    st->m_poll_count++;
    UnlockApList(ctx);
    PauseMs(period);
  }
}
