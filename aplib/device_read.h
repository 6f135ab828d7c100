// Reading an AP's whole parameter set over SNMP into a DevRecord: the VAP
// count, the timed-reboot values and the clock by single version-2c GETs,
// then two version-1 bulk GETs (system and radio values; VAP values), each
// in one PDU. A healthy AP costs six exchanges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev_record.h"
#include "mib_table.h"
#include "snmp_session.h"

// 0 when every request succeeded; 1 an info code missing from the table; 2
// the GET of the VAP count failed; otherwise the status of the first bulk
// GET that failed. The record is zero-filled first.
int GetDevInfo(const char *address, DevRecord &rec);

// The two bulk reads: 0, 1 (nothing sent) or the GET's status. With a VAP
// count of 4 the AP has one radio; any other count means two.
int SnmpGetDevInfo(const char *address, DevRecord &rec, int vap_count);
int SnmpGetVapInfo(const char *address, DevRecord &rec, int vap_count);

// The record field of a per-VAP info code (29 to 40) and its width; null
// for any other code.
char *VapField(VapRecord &vap, InfoCode code, size_t *width);
inline const char *VapField(const VapRecord &vap, InfoCode code) {
  size_t width;
  return VapField(const_cast<VapRecord &>(vap), code, &width);
}

// The radio-1 and radio-2 fields of a per-radio info code; null for any other
// code.
typedef char RadioField[5];
struct RadioFields {
  InfoCode code;
  RadioField DevRecord::*first;
  RadioField DevRecord::*second;
};
const RadioFields *FindRadioFields(InfoCode code);
