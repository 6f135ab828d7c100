// apquery: one command on one AP, for the management side of the gateway.
// The exit status is always 0; what happened goes to syslog.
#include <syslog.h>

#include "db_access.h"
#include "query_commands.h"
#include "snmp_session.h"

int main(int argc, char **argv) {
  SnmpLibraryInit("apquery");
  ApDbLibraryInit();
  // The default facility, named: some C libraries take a facility of 0 as
  // the kernel's.
  openlog("apquery", 0, LOG_USER);
  RunApQuery(argc, argv);
  closelog();
  return 0;
}
