// The two one-shot operations of the query tool on one AP: reading its table
// of connected stations, and telling it to fetch a firmware file and upgrade.
#pragma once

#include <cstddef>

#include "dev_record.h"

// Reads the stations into a zero-filled list: the VAP count, the station
// count of each radio (one GET per radio), then one GET of the MAC, online
// time and text of every station (at most 128). 0 success (also with no
// station); 1 an info code missing from the table; 2 the VAP count could not
// be read; otherwise the status of the first count GET or of the station GET
// that failed. m_sta_count is written once the counts were asked for.
int GetDevStaList(const char *address, StaList &list);

// Sends the firmware file name and server address in one SET, then the
// upgrade trigger. Nothing is sent when the AP address, the server address
// or the file name is not valid (-1). 4 the AP did not answer the probe; 1 a
// code missing from the table; the status of the parameter SET when it
// failed; otherwise the result of the trigger SET. The outcome text (when
// given) always receives the text of the result returned.
int StartDevUpgrade(const char *address, const char *server, const char *file, char *outcome,
                    size_t outcome_size);

// A firmware file name the AP may be given: 1 to 127 characters of letters,
// digits and . _ - + /, not starting with '-'.
bool ValidUpgradeFileName(const char *file);
