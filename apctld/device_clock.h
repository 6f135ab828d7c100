// The controller's clock against an AP's: both the heartbeat processing and
// the watch loop set the AP's clock when its date and hour differ.
#pragma once

#include <stddef.h>

#include "dev_record.h"

// The controller's clock as "YYYY-MM-DD hh:mm:ss" (from `date`); empty when
// the command cannot be run.
void ReadControllerClock(char *out, size_t size);

// When the first 13 characters (date and hour) of the AP's clock text differ
// from those of `controller_clock`, reads the controller's clock again as
// "MMDDhhmmYYYY" (from `date`) and writes it to the AP, unless the AP's date
// and hour agree with that fresh reading: a watch loop reads its clock text
// once, when it starts, so after the hour has turned the difference is the
// loop's, not the AP's. The fresh date and hour then become the first 13
// characters of `controller_clock` (at least 14 bytes), so the next
// comparison is against them. Nothing is written when the text cannot be
// read.
void CorrectDevClock(const char *address, const DevRecord &rec, char *controller_clock);
