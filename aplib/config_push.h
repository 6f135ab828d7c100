// Pushing the settings of a DevRecord to one AP: one SNMP SET per setting and
// instance, in a fixed order (VAP settings, system settings, radio settings),
// ending with the commit trigger that makes the AP take them. The push stops
// at the first failure; settings set before it stay set, no commit is sent.
#pragma once

#include <cstddef>

#include "dev_record.h"

// commit_flag 0 sets the commit trigger of info code 11, any other value that
// of code 12. Results: 0 success; -1 the address text is no address; 4 the
// AP did not answer the first probe; 1 an info code missing from the table;
// 2 the VAP count could not be read; otherwise the status of the SET that
// failed. On every failure the failure text (when given) is filled, cut to
// failure_size. The VAP count comes from the AP, not from the record.
int PushDevConfig(const char *address, const DevRecord &rec, char *failure, size_t failure_size,
                  int commit_flag);
