// Reading an AP's whole parameter set over SNMP into a DevRecord: the VAP
// count, the timed-reboot values and the clock by single version-2c GETs,
// then two version-1 bulk GETs (system and radio values; VAP values), each
// in one PDU. A healthy AP costs six exchanges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev_record.h"
#include "snmp_session.h"

// 0 when every request succeeded; 1 an info code missing from the table; 2
// the GET of the VAP count failed; otherwise the status of the first bulk
// GET that failed. The record is zero-filled first.
int GetDevInfo(const char *address, DevRecord &rec);

// The two bulk reads: 0, 1 (nothing sent) or the GET's status. With a VAP
// count of 4 the AP has one radio; any other count means two.
int SnmpGetDevInfo(const char *address, DevRecord &rec, int vap_count);
int SnmpGetVapInfo(const char *address, DevRecord &rec, int vap_count);

// The text of a reply value by the syntax of the info-table row that
// recognised it: 0/1 the octet string's bytes, 2 dotted address, 3 MAC text
// of the first six bytes (empty when fewer), 4 "%d", 5 TimeTicks text, 6 the
// Counter32's decimal text. A value of another SNMP type than the syntax's,
// and any other syntax, give the empty text. Cut to size - 1 bytes.
void SnmpReplyText(const SnmpReplyBinding &b, uint32_t syntax, char *out, size_t size);

// Copies a text into a fixed-size record field, cut to width - 1 bytes.
void CopyReplyField(char *field, size_t width, const char *text);
template <size_t N>
inline void CopyReplyField(char (&field)[N], const char *text) {
    CopyReplyField(field, N, text);
}
