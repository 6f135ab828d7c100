/*
 * Carries out single SNMP requests to one AP and turns values into and out of text. The by-code
 * calls look up OID and syntax in the info table and pass them to the by-OID calls, which build a
 * request and leave session, time-out and retry to SnmpExchange. Reads go through GetOne. A SET is
 * preceded by a probe whose outcome is also written to the AP's database row, so it normally costs
 * two exchanges.
 */
#include "snmp_access.h"

#include <stdio.h>
#include <string.h>

#include "dev_info.h"
#include "number_text.h"
#include "snmp_session.h"
#include "text_conv.h"

namespace {

// The version-2c single GET shared by SnmpGetInt and SnmpGetString.
int GetOne(const char *address, const char *oid, SnmpReply *reply, SnmpReplyBinding *b) {
  // The caller supplies the reply because b->bytes points into the PDU that the reply owns; the
  // reply has to outlive every use of the binding.
  SnmpRequest req(SnmpRequest::Get);
  if (!req.AddNull(oid)) return SNMP_STATUS_BAD_OID;
  int status = SnmpExchange(address, SnmpVersion::V2c, SnmpShortTimeoutMs(), req, reply);
  if (status == SNMP_STATUS_INVALID_ADDRESS) {
    printf("Invalid Address or DNS Name,%s\n", address);
    return status;
  }
  if (status == SNMP_STATUS_SESSION) {
    printf("SNMP++ Session Create Fail,%s\n", SnmpErrorMsg(status));
    return status;
  }
  if (status != SNMP_STATUS_OK) return status;
  if (!reply->binding(0, b)) return SNMP_STATUS_BAD_REPLY;
  // Version 2c reports a missing object as a special value inside a reply whose error status is 0.
  // Without this test SnmpGetString would return success with an empty text.
  if (b->type == SnmpValueType::Exception) return SNMP_STATUS_NO_SUCH_OBJECT;
  return SNMP_STATUS_OK;
}

}  // namespace

// Success does not prove that *value was written, so the caller should preset it.
int SnmpGetInt(const char *address, const char *oid, uint32_t, int *value) {
  SnmpReply reply;
  SnmpReplyBinding b;
  int status = GetOne(address, oid, &reply, &b);
  if (status == SNMP_STATUS_OK && b.type == SnmpValueType::Integer) *value = (int)b.number;
  return status;
}

int SnmpGetString(const char *address, const char *oid, uint32_t, char *text, size_t capacity) {
  SnmpReply reply;
  SnmpReplyBinding b;
  int status = GetOne(address, oid, &reply, &b);
  // A capacity of 0 has to leave here, or capacity - 1 below would wrap to a huge size. After a
  // failed GET the text keeps its old content.
  if (status != SNMP_STATUS_OK || capacity == 0) return status;
  size_t n = 0;
  if (b.type == SnmpValueType::Octets) {
    n = b.length < capacity - 1 ? b.length : capacity - 1;
    memcpy(text, b.bytes, n);
  }
  text[n] = '\0';
  return status;
}

int SnmpGetIntByCode(const char *address, InfoCode code, int *value) {
  char oid[kOidTextSize];
  uint32_t syntax;
  if (GetInfoOid(code, g_InfoTable, oid, &syntax) != 0) return 1;
  return SnmpGetInt(address, oid, syntax, value);
}

int SnmpGetStringByCode(const char *address, InfoCode code, char *text, size_t capacity) {
  char oid[kOidTextSize];
  uint32_t syntax;
  if (GetInfoOid(code, g_InfoTable, oid, &syntax) != 0) return 1;
  return SnmpGetString(address, oid, syntax, text, capacity);
}

namespace {
// Results of the clock and code-27 helpers: 0, 1 a missing code, 2 a failed request.
int CodeRequestResult(int status) { return status == 0 || status == 1 ? status : 2; }
}  // namespace

// Every result but 0 and 1 becomes 2, so a bad address and a time-out look alike to the caller.
int GetDevTime(const char *address, char *clock, size_t capacity) {
  return CodeRequestResult(
      SnmpGetStringByCode(address, INFO_TYPE_SYS_CURRENTTIME, clock, capacity));
}

// An AP that fails the probe gives 4 in SnmpSetByCode and so 2 here; its Dev_Status has been
// written by then.
int SetDevTime(const char *address, const char *clock) {
  return CodeRequestResult(SnmpSetByCode(address, INFO_TYPE_SYS_CURRENTTIME, clock));
}

// Codes 26 and 27 share one OID but differ in syntax: by way of 27 the "1" is sent as an integer,
// by way of 26 it would go out as text.
int SetDevCode27(const char *address) { return CodeRequestResult(SnmpSetByCode(address, 27, "1")); }

int ProbeDev(const char *address) { return ProbeDevMac(address, nullptr, 0); }

int ProbeDevMac(const char *address, char *mac, size_t size) {
  // Emptied before anything can fail, so each return leaves a terminated text. A full MAC needs a
  // size of 18: 17 characters and the terminator.
  if (mac && size) mac[0] = '\0';
  char oid[kOidTextSize];
  uint32_t syntax;
  if (GetInfoOid(INFO_TYPE_SYS_MAC, g_InfoTable, oid, &syntax) != 0) return 1;
  SnmpRequest req(SnmpRequest::Get);
  if (!req.AddNull(oid)) return SNMP_STATUS_BAD_OID;
  SnmpReply reply;
  int status = SnmpExchange(address, SnmpVersion::V1, SnmpShortTimeoutMs(), req, &reply);
  SnmpReplyBinding b;
  if (status == SNMP_STATUS_OK && mac && size && reply.binding(0, &b))
    SnmpReplyText(b, SYNTAX_MAC, mac, size);
  return status;
}

// Returns the probe's status, whatever becomes of the row update.
int ProbeDevAndSetStatus(const char *address) {
  int status = ProbeDev(address);
  // An address text that is no address names no AP row.
  if (status != SNMP_STATUS_INVALID_ADDRESS) SetDevStatusByIp(address, status == 0 ? "1" : "0");
  return status;
}

int SnmpSetValue(const char *address, const char *oid, uint32_t syntax, const char *value) {
  // A SET that could never be sent costs no probe and no status write.
  if (!SnmpParseIpv4(address, nullptr)) return SNMP_STATUS_INVALID_ADDRESS;
  // A null value acts as the empty text: an empty octet string for the text syntaxes, 0 for an
  // integer, and a binding without a value for an address.
  if (!value) value = "";
  SnmpRequest req(SnmpRequest::Set);
  bool added;
  unsigned char ip[4];
  switch (syntax) {
    case SYNTAX_IPADDRESS:
      added = SnmpParseIpv4(value, ip) ? req.AddIpAddress(oid, ip) : req.AddNull(oid);
      break;
    case SYNTAX_INTEGER:
      added = req.AddInteger(oid, parse_int32(value));
      break;
    case SYNTAX_TEXT:
    case SYNTAX_TEXT_ALT:
      added = req.AddOctets(oid, value, strlen(value));
      break;
    default:
      added = req.AddNull(oid);
      break;
  }
  // The request is complete before the probe is sent, so a bad OID is reported without any traffic
  // or status write.
  if (!added) return SNMP_STATUS_BAD_OID;
  if (ProbeDevAndSetStatus(address) != 0) return 4;
  // No reply object is passed, as only the status counts: SnmpExchange turns an error reported by
  // the AP into a status and frees the answer.
  return SnmpExchange(address, SnmpVersion::V1, SnmpBulkTimeoutMs(), req, nullptr);
}

int SnmpSetByCode(const char *address, InfoCode code, const char *value) {
  char oid[kOidTextSize];
  uint32_t syntax;
  if (GetInfoOid(code, g_InfoTable, oid, &syntax) != 0) return 1;
  return SnmpSetValue(address, oid, syntax, value);
}

// The text starts empty and is filled only when the value's type fits the syntax. The type tests
// also guard the pointer, since SnmpReply::binding leaves bytes null for numbers and exceptions.
void SnmpReplyText(const SnmpReplyBinding &b, uint32_t syntax, char *out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  switch (syntax) {
    case SYNTAX_TEXT:
    case SYNTAX_TEXT_ALT:
      if (b.type == SnmpValueType::Octets) {
        // With size 5, an 8-byte value gives its first 4 bytes and the terminator.
        size_t n = b.length < size - 1 ? b.length : size - 1;
        memcpy(out, b.bytes, n);
        out[n] = '\0';
      }
      break;
    case SYNTAX_IPADDRESS:
      // Reading four bytes needs no length test, because SnmpReply::binding reports this type only
      // for values of length 4.
      if (b.type == SnmpValueType::IpAddress)
        snprintf(out, size, "%u.%u.%u.%u", b.bytes[0], b.bytes[1], b.bytes[2], b.bytes[3]);
      break;
    case SYNTAX_MAC:
      if (b.type == SnmpValueType::Octets && b.length >= 6)
        snprintf(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", b.bytes[0], b.bytes[1], b.bytes[2],
                 b.bytes[3], b.bytes[4], b.bytes[5]);
      break;
    case SYNTAX_INTEGER:
      if (b.type == SnmpValueType::Integer) snprintf(out, size, "%d", (int)b.number);
      break;
    case SYNTAX_TIMETICKS:
      if (b.type == SnmpValueType::TimeTicks) FormatTimeTicks((uint32_t)b.number, true, out, size);
      break;
    case SYNTAX_COUNTER:
      if (b.type == SnmpValueType::Counter32) snprintf(out, size, "%lu", (unsigned long)b.number);
      break;
    default:
      break;
  }
}
