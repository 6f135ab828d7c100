// The controller's run-time knowledge of the APs: one context per process
// with the set of known APs, the slot through which a starting thread hands
// a heartbeat or a MAC text to the thread it starts, and the locks.
//
// Locking: m_ap_lock guards the set, every ApState field, the heartbeat
// claims and their count; m_pdu_lock guards the hand-over slot. Each is held
// for single steps only, never across an SNMP request, a database call, a
// shell command or a pause, and no thread holds both.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <functional>
#include <set>
#include <string>

#include "snmp_session.h"

struct ApState {
  char m_ip[20];
  char m_mac[20];  // the set key: compared over 17 characters, ignoring case
  uint32_t m_poll_count;
  uint32_t m_refresh_count;
  int32_t m_online;
  int32_t m_reported_online;  // -1 not yet known, 0 offline, 1 online
  int32_t m_tracing;
  int32_t m_managed;
  // 1 while the AP's configuration is to be checked against its group (or
  // the zero configuration) at its next refresh: loaded at start-up, or the
  // last check could not load what it compares, or its push did not end
  // with the commit.
  int32_t m_config_due;
  // 1 while the AP was declared offline but its row could not be written
  // yet; its next announcement cancels it. m_offline_writing: that write is
  // being sent right now, so the announcement waits for it to land first.
  int32_t m_offline_pending;
  int32_t m_offline_writing;
  pthread_mutex_t m_lock;  // never taken; a copy gets a fresh one

  explicit ApState(const char *mac);
  ApState(const ApState &other);
  ApState &operator=(const ApState &) = delete;
  ~ApState();
  bool operator<(const ApState &other) const;
};

struct ApContext {
  // Hand-over slot (m_pdu_lock): the heartbeat for the thread being started
  // and the MAC text for a watch loop started at start-up.
  SnmpNotification m_trap_pdu;
  std::set<ApState> m_ap_set;
  char m_cur_mac[30];
  pthread_mutex_t m_ap_lock;
  pthread_mutex_t m_spare_lock;
  pthread_mutex_t m_pdu_lock;
  // The slot is free again once the started thread took its copy.
  pthread_cond_t m_slot_free_cond;
  bool m_slot_free;
  // MACs whose heartbeat a heartbeat thread is working on (m_ap_lock), and
  // how many heartbeat threads run. A claim is not an ApState: a heartbeat
  // that is refused must leave nothing in the set. Looked up by the MAC
  // text itself, so that a lookup or a release needs no memory.
  std::set<std::string, std::less<>> m_claims;
  int m_heartbeat_threads;

  ApContext();
  ~ApContext();
  ApContext(const ApContext &) = delete;
  ApContext &operator=(const ApContext &) = delete;
};

// Whether `a` is the 17-character MAC text `b` names, ignoring case.
bool SameMac(const char *a, const char *b);

void LockApList(ApContext *ctx);
void UnlockApList(ApContext *ctx);
void LockTrapPdu(ApContext *ctx);
void UnlockTrapPdu(ApContext *ctx);

// With m_ap_lock held: the state of that MAC, or null. Only the key is
// const in the set; the other fields may be changed through the pointer.
ApState *FindApLocked(ApContext *ctx, const char *mac);

// The starter's half of the hand-over: fills the slot (the notification
// when given, always the MAC text), starts `entry` with the context, waits
// until the thread has taken its copy (a failed start frees the slot at
// once) and pauses the hand-over pause. 0 or the start's error number.
int HandOverAndStart(ApContext *ctx, const SnmpNotification *notification, const char *mac,
                     void *(*entry)(void *));
// The started thread's half: copies the slot and frees it.
void TakeHandOver(ApContext *ctx, SnmpNotification *notification, char mac[30]);

// A heartbeat thread or a watch loop that ran out of memory: logs it and
// leaves the AP unmanaged (and, for its own loop, not traced), so that its
// next heartbeat takes it up again. Needs no memory itself.
void ReleaseApOutOfMemory(ApContext *ctx, const char *mac, bool own_loop);

// ---- Kept for the system's interface
// Neither apctld nor apquery calls these; the system's interface names
// them, so they stay as they are.
// The AP's fields by MAC under m_ap_lock (0 for a MAC not in the set), and
// its removal from the set.
int GetApManaged(ApContext *ctx, const char *mac);
int GetApTracing(ApContext *ctx, const char *mac);
void SetApTracing(ApContext *ctx, const char *mac, int value);
void RemoveApState(ApContext *ctx, const char *mac);
