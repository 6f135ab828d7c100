// apquery's one-shot commands on one AP, all done by the AP library. Texts
// for the management side go to syslog (opened by the caller), the station
// list to standard output, database errors to standard error.
#pragma once

#include <string>

#include "query_args.h"

// A whole run: parse the arguments (argv[0] is not examined), then run the
// command, or log why the run was refused.
void RunApQuery(int argc, const char *const *argv);

// A station's text as printed on its line: every control byte (below 0x20,
// and 0x7F) becomes '?', so that one station stays one line.
std::string StationLineField(const char *text);
