// Bringing APs under management: which heartbeat is taken, the start-up AP
// list and the processing of a heartbeat, which ends in the AP's watch loop.
#pragma once

#include <stddef.h>

#include "snmp_session.h"

struct ApContext;

// Waits until the database answers (a count of DevInfo), trying every
// APCTLD_DB_RETRY_MS, however long that takes; logs the wait at its start
// and then once every APCTLD_DB_WAIT_LOG_MS.
void WaitForDatabase();

// Fills the AP set from DevInfo; rows without a MAC text or with a MAC an
// earlier row has are left out (and, when stored online, set offline). The
// APs stored online have their configuration checked at their first
// refresh. False, with the set empty, when a query failed.
bool InitApList(ApContext *ctx);

// Thread entry of a heartbeat thread; the argument is the context.
void *ThreadFunc_RecvHeart(void *arg);

// Reads and stores the AP, announces it online, checks its configuration
// against its group and becomes its watch loop; returns when the heartbeat
// is refused or the watch loop ends. `n` is the thread's own copy.
void ProcessHeartbeat(ApContext *ctx, const SnmpNotification &n);

// Ends the claim a heartbeat thread holds on its MAC (also when its start
// failed) and counts the thread out.
void ReleaseHeartbeatClaim(ApContext *ctx, const char *mac);

// The MAC text of a notification's binding 10: up to six bytes as
// "%02X:%02X:%02X:%02X:%02X:%02X", missing bytes 0.
void NotificationMacText(const SnmpNotification &n, char *out, size_t size);

// A heartbeat is taken only when binding 10 is a six-byte OCTET STRING and
// binding 11 an IpAddress of four bytes that is a unicast address and the
// datagram's own source. Fills the MAC and address texts. The reason of a
// refusal goes to `why`.
bool AcceptHeartbeat(const SnmpNotification &n, char mac[20], char address[20], const char **why);
