// The controller's clock against an AP's: both the heartbeat processing and
// the watch loop set the AP's clock when its date and hour differ.
#pragma once

#include <stddef.h>

#include "dev_record.h"

// The controller's clock as "YYYY-MM-DD hh:mm:ss" (from `date`); empty when
// the command cannot be run.
void ReadControllerClock(char *out, size_t size);

// When the first 13 characters (date and hour) of the AP's clock text differ
// from those of `controller_clock`, writes the controller's clock
// ("MMDDhhmmYYYY", read from `date`) to the AP; nothing when that text
// cannot be read.
void CorrectDevClock(const char *address, const DevRecord &rec, const char *controller_clock);
