// Single SNMP requests to one AP: read one integer or text, read and set the
// AP's clock, the liveness probe, and set one value by OID or by info code;
// and the text of a reply value by its syntax, which every read uses. Each
// call makes its own session (snmp_session.h) and keeps nothing.
//
// Results: 0 success; -1 an address text that is no numeric address (nothing
// sent); 1 an info code missing from the info table; 2 the GET (or SET) of
// GetDevTime / SetDevTime / SetDevCode27 failed; 4 the AP did not answer the
// probe before a SET; otherwise a library status of snmp_session.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mib_table.h"
#include "snmp_session.h"

// Version-2c GETs (10 s time-out). SnmpGetInt stores the reply when it is an
// Integer32 and leaves *value alone for another type; SnmpGetString copies an
// octet string by its length, cut to capacity - 1 bytes and terminated, and
// gives an empty text for another type. A reply that says the AP has no such
// object is a failure (SNMP_STATUS_NO_SUCH_OBJECT). The syntax is not used.
int SnmpGetInt(const char *address, const char *oid, uint32_t syntax, int *value);
int SnmpGetString(const char *address, const char *oid, uint32_t syntax, char *text,
                  size_t capacity);

// SnmpGetInt / SnmpGetString with the OID of an info code; 1 when the code is
// not in the table (nothing sent), a result no GET has of its own.
int SnmpGetIntByCode(const char *address, InfoCode code, int *value);
int SnmpGetStringByCode(const char *address, InfoCode code, char *text, size_t capacity);

// Sets the AP's clock text (info code 25): 0, 1 code missing, 2 the SET
// failed.
int SetDevTime(const char *address, const char *clock);

// Liveness probe: a version-1 GET of the AP's MAC (info code 6), 10 s
// time-out; the status alone tells whether the AP is alive.
int ProbeDev(const char *address);
// The probe, also giving the MAC the AP reports (upper-case text, empty when
// the answer holds no six-byte MAC): an answer alone does not tell that the
// address still belongs to the same AP.
int ProbeDevMac(const char *address, char *mac, size_t size);
// The probe, then Dev_Status of the AP's DevInfo row: "1" when it answered,
// "0" otherwise (not written for an address text that is no address).
int ProbeDevAndSetStatus(const char *address);

// One version-1 SET (15 s time-out) of the value text converted by syntax:
// 2 IpAddress (no value when the text is no address), 4 Integer32 of the
// leading decimal digits (0 without any), 0 and 1 an octet string, others no
// value. Preceded by ProbeDevAndSetStatus: 4 when the AP does not answer.
int SnmpSetValue(const char *address, const char *oid, uint32_t syntax, const char *value);
// SnmpSetValue with the OID and syntax of an info code; 1 when the code is
// not in the table (nothing sent).
int SnmpSetByCode(const char *address, InfoCode code, const char *value);

// The text of a reply value by the syntax of the info-table row that
// recognised it: 0/1 the octet string's bytes, 2 dotted address, 3 MAC text
// of the first six bytes (empty when fewer), 4 "%d", 5 TimeTicks text, 6 the
// Counter32's decimal text. A value of another SNMP type than the syntax's,
// and any other syntax, give the empty text. Cut to size - 1 bytes.
void SnmpReplyText(const SnmpReplyBinding &b, uint32_t syntax, char *out, size_t size);

// ---- Kept for the system's interface
// Neither apctld nor apquery calls these; the system's interface names
// them, so they stay as they are.
// The AP's clock text (info code 25): 0, 1 code missing, 2 the GET failed.
int GetDevTime(const char *address, char *clock, size_t capacity);
// Sets info code 27 to 1: 0, 1 or 2 as GetDevTime.
int SetDevCode27(const char *address);
