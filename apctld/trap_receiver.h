// What the controller does with a received notification: event lines and
// upgrade states for the APs' event notifications, and the hand-over of a
// heartbeat to a heartbeat thread.
#pragma once

#include "snmp_session.h"

struct ApContext;

// The notification callback; `data` is the controller context. Runs on the
// thread that reads the notification socket, one notification at a time.
void TrapCallback(const SnmpNotification &n, void *data);
