// What the controller does with a received notification: event lines and
// upgrade states for the APs' event notifications, and the hand-over of a
// heartbeat to a heartbeat thread.
#pragma once

#include <stddef.h>

#include "snmp_session.h"

struct ApContext;

// The notification callback; `data` is the controller context. Runs on the
// thread that reads the notification socket, one notification at a time.
void TrapCallback(const SnmpNotification &n, void *data);

// The MAC text of a notification's binding 10: up to six bytes as
// "%02X:%02X:%02X:%02X:%02X:%02X", missing bytes 0.
void NotificationMacText(const SnmpNotification &n, char *out, size_t size);

// A heartbeat is taken only when binding 10 is a six-byte OCTET STRING and
// binding 11 an IpAddress of four bytes that is a unicast address and the
// datagram's own source. Fills the MAC and address texts. The reason of a
// refusal goes to `why`.
bool AcceptHeartbeat(const SnmpNotification &n, char mac[20], char address[20], const char **why);
