// The watch loop of one managed AP: a randomised period, a full re-read and
// store every few periods, and the offline declaration when a re-read and
// three probes after it fail.
#pragma once

struct ApContext;

// Thread entry of a watch loop started at start-up; takes the MAC text from
// the hand-over slot.
void *ThreadFunc_TraceDev(void *arg);

// Runs the loop for the AP with this MAC; returns when the AP was declared
// offline or its state was never found.
void TraceDevice(ApContext *ctx, const char *mac);
