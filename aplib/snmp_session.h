// The one SNMP session helper of the AP library: a thin layer over net-snmp
// that makes one request to one AP and tears everything down again (open a
// session, send, wait for the reply, close). It hides the library's types and
// macros from the rest of the code; nothing here keeps state between
// requests, so any number of threads may make requests at once.
//
// Statuses: 0 success, -1 an address text that is no numeric address (nothing
// is opened or sent), otherwise one of the library statuses below. They are
// all below -100, so that no caller can take one for the system's own result
// codes 0, -1, 1, 2 and 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : int {
  SNMP_STATUS_OK = 0,
  SNMP_STATUS_INVALID_ADDRESS = -1,
  SNMP_STATUS_TIMEOUT = -101,         // no reply, also not to the retry
  SNMP_STATUS_SESSION = -102,         // the session (socket) could not be opened
  SNMP_STATUS_SEND = -103,            // the request could not be encoded or sent
  SNMP_STATUS_BAD_OID = -104,         // an OID text that is no dotted OID
  SNMP_STATUS_NO_SUCH_OBJECT = -105,  // version 2c: the AP has no such object or instance
  SNMP_STATUS_BAD_REPLY = -106,       // a reply without the binding asked for
  SNMP_STATUS_LIBRARY = -107,         // any other failure inside the library
  // The AP answered with error-status e (1 tooBig .. 18 inconsistentName):
  // the status is SNMP_STATUS_AGENT_ERROR - e; an error-status below 0 or
  // above 99 counts as 99.
  SNMP_STATUS_AGENT_ERROR = -200,
};

// Text of a status of our own, also of the system's result codes (0 "Success",
// -1, 1, 2, 4); never the library's own error text.
const char *SnmpErrorMsg(int status);

// Call once in main before any thread is started: no MIB files loaded, no
// configuration files read, no state written to disk, library messages to
// standard error (standard output carries the programs' own output). Later
// calls do nothing; a request made without it initialises the library
// itself, which is only safe while the process has one thread.
void SnmpLibraryInit(const char *program);

// Time-outs of the two request kinds, in milliseconds (settings
// SNMP_TIMEOUT_MS and SNMP_BULK_TIMEOUT_MS, 10 s and 15 s by default).
long SnmpShortTimeoutMs();
long SnmpBulkTimeoutMs();

enum class SnmpVersion { V1, V2c };

enum class SnmpValueType {
  None,     // no value (NULL)
  Integer,  // Integer32
  Octets,   // OCTET STRING (bytes with a length, not a C string)
  IpAddress,
  TimeTicks,
  Counter32,
  Exception,  // noSuchObject, noSuchInstance or endOfMibView
  Other,
};

// The bindings of one request. Each Add parses the dotted OID text and
// returns false (nothing added) when it is no OID.
class SnmpRequest {
 public:
  enum Kind { Get, Set };
  explicit SnmpRequest(Kind kind);
  ~SnmpRequest();
  SnmpRequest(const SnmpRequest &) = delete;
  SnmpRequest &operator=(const SnmpRequest &) = delete;

  bool AddNull(const char *oid);
  bool AddInteger(const char *oid, int32_t value);
  bool AddOctets(const char *oid, const void *bytes, size_t length);
  // addr: the four bytes of an IPv4 address in network order.
  bool AddIpAddress(const char *oid, const unsigned char addr[4]);

  void *pdu() const { return pdu_; }

 private:
  bool Add(const char *oid, unsigned char type, const void *value, size_t length);
  void *pdu_;
};

// One binding of a reply. `bytes` points into the reply (valid while the
// SnmpReply lives) and holds `length` bytes: octets, or the four bytes of an
// IpAddress.
struct SnmpReplyBinding {
  char oid[128];  // dotted text
  SnmpValueType type;
  int64_t number;  // Integer32, TimeTicks, Counter32
  const unsigned char *bytes;
  size_t length;
};

class SnmpReply {
 public:
  SnmpReply() = default;
  ~SnmpReply();
  SnmpReply(const SnmpReply &) = delete;
  SnmpReply &operator=(const SnmpReply &) = delete;

  // False when i is past the last binding.
  bool binding(size_t i, SnmpReplyBinding *out) const;

  void Take(void *pdu);  // used by SnmpExchange

 private:
  void *pdu_ = nullptr;
  std::vector<void *> bindings_;  // the reply's bindings in order
};

// True when text is a numeric IPv4 address (inet_pton, no name lookup); addr
// (optional) receives its four bytes in network order.
bool SnmpParseIpv4(const char *text, unsigned char addr[4]);

// One request to the AP at `address` (numeric IPv4; IPv6 too for version
// 2c), UDP port 161, with the configured community, one retry and the given
// time-out. The reply (when given) receives the answer on success. A reply
// with a non-zero error-status gives SNMP_STATUS_AGENT_ERROR - error-status.
int SnmpExchange(const char *address, SnmpVersion version, long timeout_ms,
                 const SnmpRequest &request, SnmpReply *reply);

// ---- Notifications received: the controller's listener (UDP 162).
//
// The listener hides the library as the requests do: a received trap or
// inform reaches its caller as a plain value, after the library mutex has
// been released, so that the handler may make requests of its own.

enum class SnmpNotificationKind { TrapV1, TrapV2c, Inform };

// One binding of a notification, copied out of the library's PDU.
struct SnmpNotifyBinding {
  std::string oid;  // dotted text
  SnmpValueType type;
  int64_t number;     // Integer32, TimeTicks, Counter32
  std::string bytes;  // octets, or the four bytes of an IpAddress (any length as received)
};

struct SnmpNotification {
  SnmpNotificationKind kind;
  std::string community;
  std::string source;  // dotted IPv4 address of the datagram's sender
  uint16_t source_port;
  long error_status;
  // Version 2c: the value of snmpTrapOID.0, which is then dropped from the
  // bindings together with sysUpTime.0 (only when both lead the list with
  // their types); empty when they do not. Version 1: enterprise.0.specific
  // for an enterprise-specific trap, else snmpTraps.(generic + 1).
  std::string identifier;
  std::vector<SnmpNotifyBinding> bindings;
};

typedef void (*SnmpNotificationHandler)(const SnmpNotification &n, void *data);

class SnmpListener {
 public:
  // Opens a server transport such as "udp:0.0.0.0:162" (close-on-exec).
  // ok() tells whether it is listening; error() says why not.
  explicit SnmpListener(const char *transport);
  ~SnmpListener();
  SnmpListener(const SnmpListener &) = delete;
  SnmpListener &operator=(const SnmpListener &) = delete;

  bool ok() const { return handle_ != nullptr; }
  const std::string &error() const { return error_; }

  // Waits up to timeout_ms for a datagram, reads what arrived and hands each
  // trap or inform to `handler` on the calling thread. An inform is answered
  // (a Response with its request id and bindings) before it is handed over.
  // Returns the number handed over, or -1 when the wait itself failed.
  int Poll(int timeout_ms, SnmpNotificationHandler handler, void *data);

 private:
  void *handle_ = nullptr;
  int sock_ = -1;
  std::vector<void *> received_;  // cloned PDUs, filled by the library's callback
  std::string error_;
  friend int SnmpListenerReceived(void *listener, void *pdu);
};
