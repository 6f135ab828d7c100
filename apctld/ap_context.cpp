/*
 * Keeps the AP states in a set ordered by MAC and passes work to new threads through a single slot
 * in the context. A starter waits until the slot is free, fills it, starts the thread and waits
 * again until that thread has emptied it, so two hand-overs never overlap in the slot. A state is
 * looked up under the list lock, and the pointer is good only while that lock is held, since
 * another thread may erase the entry.
 */
#include "ap_context.h"

#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <new>
#include <utility>

#include "settings.h"

ApState::ApState(const char *mac) {
  memset(m_ip, 0, sizeof m_ip);
  memset(m_mac, 0, sizeof m_mac);
  // The zeroed last byte ends a text that is too long; a null MAC gives the empty key.
  strncpy(m_mac, mac ? mac : "", sizeof m_mac - 1);
  m_poll_count = 0;
  m_refresh_count = 0;
  m_online = 0;
  m_reported_online = -1;
  m_tracing = 0;
  m_managed = 0;
  m_config_due = 0;
  m_offline_pending = 0;
  m_offline_writing = 0;
  pthread_mutex_init(&m_lock, nullptr);
}

// Inserting into the set runs this copy, and an initialised mutex must not be copied bytewise.
ApState::ApState(const ApState &o)
    : m_poll_count(o.m_poll_count),
      m_refresh_count(o.m_refresh_count),
      m_online(o.m_online),
      m_reported_online(o.m_reported_online),
      m_tracing(o.m_tracing),
      m_managed(o.m_managed),
      m_config_due(o.m_config_due),
      m_offline_pending(o.m_offline_pending),
      m_offline_writing(o.m_offline_writing) {
  memcpy(m_ip, o.m_ip, sizeof m_ip);
  memcpy(m_mac, o.m_mac, sizeof m_mac);
  pthread_mutex_init(&m_lock, nullptr);
}

ApState::~ApState() { pthread_mutex_destroy(&m_lock); }

bool ApState::operator<(const ApState &other) const {
  // Two texts that differ only in case are one key, so the set refuses the second.
  return strncasecmp(m_mac, other.m_mac, 17) < 0;
}

ApContext::ApContext() : m_slot_free(true), m_heartbeat_threads(0) {
  memset(m_cur_mac, 0, sizeof m_cur_mac);
  pthread_mutex_init(&m_ap_lock, nullptr);
  pthread_mutex_init(&m_spare_lock, nullptr);
  pthread_mutex_init(&m_pdu_lock, nullptr);
  pthread_cond_init(&m_slot_free_cond, nullptr);
}

ApContext::~ApContext() {
  pthread_cond_destroy(&m_slot_free_cond);
  pthread_mutex_destroy(&m_ap_lock);
  pthread_mutex_destroy(&m_spare_lock);
  pthread_mutex_destroy(&m_pdu_lock);
}

void LockApList(ApContext *ctx) { pthread_mutex_lock(&ctx->m_ap_lock); }
void UnlockApList(ApContext *ctx) { pthread_mutex_unlock(&ctx->m_ap_lock); }
void LockTrapPdu(ApContext *ctx) { pthread_mutex_lock(&ctx->m_pdu_lock); }
void UnlockTrapPdu(ApContext *ctx) { pthread_mutex_unlock(&ctx->m_pdu_lock); }

ApState *FindApLocked(ApContext *ctx, const char *mac) {
  // The search key is a temporary on the stack and takes no heap memory, which
  // ReleaseApOutOfMemory relies on.
  auto it = ctx->m_ap_set.find(ApState(mac));
  return it == ctx->m_ap_set.end() ? nullptr : const_cast<ApState *>(&*it);
}

int GetApManaged(ApContext *ctx, const char *mac) {
  LockApList(ctx);
  ApState *st = FindApLocked(ctx, mac);
  int managed = st ? st->m_managed : 0;
  UnlockApList(ctx);
  return managed;
}

int GetApTracing(ApContext *ctx, const char *mac) {
  LockApList(ctx);
  ApState *st = FindApLocked(ctx, mac);
  int tracing = st ? st->m_tracing : 0;
  UnlockApList(ctx);
  return tracing;
}

void SetApTracing(ApContext *ctx, const char *mac, int value) {
  LockApList(ctx);
  if (ApState *st = FindApLocked(ctx, mac)) st->m_tracing = value;
  UnlockApList(ctx);
}

void RemoveApState(ApContext *ctx, const char *mac) {
  if (!mac || !mac[0]) return;
  LockApList(ctx);
  ctx->m_ap_set.erase(ApState(mac));
  UnlockApList(ctx);
}

// The length test rejects short texts that compare equal, such as two empty ones; only the first
// argument's length is checked.
bool SameMac(const char *a, const char *b) { return strncasecmp(a, b, 17) == 0 && strlen(a) == 17; }

namespace {

// Starts a detached thread with the stack size of the settings; 0 or the
// error number of the start.
int StartDetachedThread(void *(*entry)(void *), void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A few hundred APs each have a thread; the default 8 MiB stacks would
  // use up a 32-bit address space long before that.
  long kb = setting_long(SET_APCTLD_THREAD_STACK_KB);
  // A setting of 16 is raised to 64, giving a stack of 65536 bytes.
  if (kb < 64) kb = 64;
  pthread_attr_setstacksize(&attr, static_cast<size_t>(kb) * 1024);
  pthread_t id;
  int err = pthread_create(&id, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return err;
}

}  // namespace

int HandOverAndStart(ApContext *ctx, const SnmpNotification *notification, const char *mac,
                     void *(*entry)(void *)) {
  // The copy is made before the lock is taken: without memory for it
  // nothing is held and nothing is started.
  SnmpNotification copy;
  if (notification) {
    try {
      copy = *notification;
    } catch (const std::bad_alloc &) {
      return ENOMEM;
    }
  }
  LockTrapPdu(ctx);
  while (!ctx->m_slot_free) pthread_cond_wait(&ctx->m_slot_free_cond, &ctx->m_pdu_lock);
  // Without a notification the slot keeps its previous one, so the entry must then pass null to
  // TakeHandOver.
  if (notification) ctx->m_trap_pdu = std::move(copy);
  memset(ctx->m_cur_mac, 0, sizeof ctx->m_cur_mac);
  strncpy(ctx->m_cur_mac, mac, sizeof ctx->m_cur_mac - 1);
  ctx->m_slot_free = false;
  UnlockTrapPdu(ctx);

  int err = StartDetachedThread(entry, ctx);

  LockTrapPdu(ctx);
  if (err != 0) ctx->m_slot_free = true;
  while (!ctx->m_slot_free) pthread_cond_wait(&ctx->m_slot_free_cond, &ctx->m_pdu_lock);
  UnlockTrapPdu(ctx);

  // The pause comes after the unlock, so it holds up only this starter.
  pause_us(setting_long(SET_APCTLD_HANDOVER_PAUSE_US));
  return err;
}

void TakeHandOver(ApContext *ctx, SnmpNotification *notification, char mac[30]) {
  LockTrapPdu(ctx);
  // Moved, not copied: taking the slot needs no memory.
  if (notification) *notification = std::move(ctx->m_trap_pdu);
  memcpy(mac, ctx->m_cur_mac, 30);
  mac[29] = '\0';
  ctx->m_slot_free = true;
  // Starters waiting for a free slot and the one waiting for its own thread share this condition;
  // waking just one could pick the wrong waiter.
  pthread_cond_broadcast(&ctx->m_slot_free_cond);
  UnlockTrapPdu(ctx);
}

void ReleaseApOutOfMemory(ApContext *ctx, const char *mac, bool own_loop) {
  syslog(LOG_ERR, "Dev: %s out of memory; waits for its next heartbeat\n", mac);
  LockApList(ctx);
  if (ApState *st = FindApLocked(ctx, mac)) {
    // ReadAndStore drops heartbeats of a managed AP at an unchanged address, so this must be
    // cleared for the next one to count.
    st->m_managed = 0;
    // A heartbeat thread may fail while another thread's watch loop still runs; clearing the mark
    // then would allow a second loop.
    if (own_loop) st->m_tracing = 0;
  }
  UnlockApList(ctx);
}
