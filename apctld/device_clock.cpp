/*
 * Reads the controller's time through the date command and sets an AP's clock only if date or hour
 * still differ from a second, fresh reading.
 */
#include "device_clock.h"

#include <string.h>

#include "cmd_runner.h"
#include "snmp_access.h"

namespace {

// "YYYY-MM-DD hh" from "MMDDhhmmYYYY"; false when the text is not twelve
// digits.
bool DateAndHour(const char *mmddhhmmyyyy, char (&out)[14]) {
  if (strlen(mmddhhmmyyyy) != 12) return false;
  for (int i = 0; i < 12; i++)
    if (mmddhhmmyyyy[i] < '0' || mmddhhmmyyyy[i] > '9') return false;
  const char *t = mmddhhmmyyyy;
  // "031514302024" becomes "2024-03-15 14"; the minutes are dropped and the unset fourteenth
  // element is the terminator.
  const char text[14] = {t[8], t[9], t[10], t[11], '-',  t[0], t[1],
                         '-',  t[2], t[3],  ' ',   t[4], t[5]};
  memcpy(out, text, sizeof out);
  return true;
}

}  // namespace

void ReadControllerClock(char *out, size_t size) {
  run_cmd_read_line(out, size, "date '+%%Y-%%m-%%d %%H:%%M:%%S'");
}

void CorrectDevClock(const char *address, const DevRecord &rec, char *controller_clock) {
  if (strncmp(rec.m_CurrentTime, controller_clock, 13) == 0) return;
  char clock[64];
  run_cmd_read_line(clock, sizeof clock, "date '+%%m%%d%%H%%M%%Y'");
  if (!clock[0]) return;
  char now[14];
  if (DateAndHour(clock, now)) {
    // The copied terminator cuts the caller's text after the hour, which is all the comparison
    // reads.
    memcpy(controller_clock, now, sizeof now);
    if (strncmp(rec.m_CurrentTime, now, 13) == 0) return;
  }
  SetDevTime(address, clock);
}
