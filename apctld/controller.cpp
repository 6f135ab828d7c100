#include "controller.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ap_context.h"
#include "db_access.h"
#include "heartbeat.h"
#include "settings.h"
#include "snmp_session.h"
#include "trap_receiver.h"
#include "watch_loop.h"

namespace {

const int kTrapPort = 162;
const int kMallocArenas = 4;

void StartWatchLoops(ApContext *ctx) {
  std::vector<std::pair<std::string, std::string>> online;  // MAC, address
  LockApList(ctx);
  for (const ApState &st : ctx->m_ap_set)
    if (st.m_online == 1) online.emplace_back(st.m_mac, st.m_ip);
  UnlockApList(ctx);
  for (const auto &ap : online) {
    int err = HandOverAndStart(ctx, nullptr, ap.first.c_str(), ThreadFunc_TraceDev);
    if (err == 0) {
      syslog(LOG_INFO, "Initial create ThreadFunc_TraceDev for: %s\t%s\n", ap.second.c_str(),
             ap.first.c_str());
      continue;
    }
    syslog(LOG_ERR, "Initial Cannot create ThreadFunc_TraceDev for: %s\n", strerror(err));
    // Unmanaged, so that its next heartbeat brings it back under a loop.
    LockApList(ctx);
    if (ApState *st = FindApLocked(ctx, ap.first.c_str())) {
      st->m_managed = 0;
      st->m_tracing = 0;
    }
    UnlockApList(ctx);
  }
}

}  // namespace

int RunController() {
  // Every thread that allocates would get an arena of its own, each
  // reserving 64 MiB of address space: a few dozen AP threads fill a 32-bit
  // address space (or the device's limit) with reservations. Four arenas
  // are enough for threads that mostly wait on the network.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // Both libraries are set up before any thread exists.
  ApDbLibraryInit();
  SnmpLibraryInit("apctld");
  // Standard output carries the device processing; a reader of a log file
  // sees each line as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  openlog("Wireless Controller Server", 0, LOG_USER);
  syslog(LOG_INFO, "Wireless Controller Server \nVersion  1.0.0");

  // Never destroyed: detached threads use it until the process ends, so
  // every failure below leaves with _exit.
  ApContext *ctx = new ApContext;
  // Nothing goes on without the AP list: rows stored online would stay so,
  // unwatched.
  while (WaitForDatabase(), !InitApList(ctx))
    syslog(LOG_WARNING, "The AP list could not be loaded\n");

  syslog(LOG_INFO, "Trying to register for traps on port %d\n", kTrapPort);
  std::string transport = "udp:0.0.0.0:" + std::to_string(kTrapPort);
  SnmpListener *listener = new SnmpListener(transport.c_str());
  if (!listener->ok()) {
    syslog(LOG_ERR, "Error register for notify,%s !\n ", listener->error().c_str());
    fflush(stdout);
    _exit(1);
  }
  StartWatchLoops(ctx);
  syslog(LOG_INFO, "Waiting for traps/informs...");
  for (;;) {
    try {
      if (listener->Poll(100000, TrapCallback, ctx) < 0) pause_us(100 * 1000LL);
    } catch (const std::bad_alloc &) {
      // The notification is lost; its AP sends the next one.
      syslog(LOG_ERR, "Out of memory while receiving a notification\n");
      pause_us(100 * 1000LL);
    }
  }
}
