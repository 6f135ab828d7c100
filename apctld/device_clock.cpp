#include "device_clock.h"

#include <string.h>

#include "cmd_runner.h"
#include "snmp_access.h"

void ReadControllerClock(char *out, size_t size) {
  run_cmd_read_line(out, size, "date '+%%Y-%%m-%%d %%H:%%M:%%S'");
}

void CorrectDevClock(const char *address, const DevRecord &rec, const char *controller_clock) {
  if (strncmp(rec.m_CurrentTime, controller_clock, 13) == 0) return;
  char clock[64];
  run_cmd_read_line(clock, sizeof clock, "date '+%%m%%d%%H%%M%%Y'");
  if (clock[0]) SetDevTime(address, clock);
}
