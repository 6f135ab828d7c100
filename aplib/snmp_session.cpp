#include "snmp_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>
#include <new>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include "number_text.h"
#include "settings.h"

int SnmpListenerReceived(void *listener, void *pdu);

namespace {

enum { kOidBufferSize = 128 * 12 };
// The notification socket's receive buffer, in bytes.
enum { kListenerReceiveBuffer = 1 << 20 };

// Debian's net-snmp is built without its own locks (no NETSNMP_REENTRANT):
// request ids, statistics and the transport list are plain globals. Every
// call into the library that may touch them therefore happens under this
// mutex; only the wait for a reply (poll on the request's own socket)
// happens outside it, so requests to different APs still overlap. Building
// a PDU's bindings and freeing a PDU only touch that PDU's own memory and
// run without it. At a few hundred APs every thread queues here (the
// notification listener too), so one exchange takes it as few times as it
// can: to open and send, then once per answer or time-out.
std::mutex g_library;

bool ParseOid(const char *text, oid *arcs, size_t *count) {
  size_t n = 0;
  const char *p = text;
  if (!p || !*p) return false;
  while (*p) {
    if (n == MAX_OID_LEN || *p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (unsigned)(*p - '0');
      if (v > 0xFFFFFFFFull) return false;
      p++;
    }
    arcs[n++] = (oid)v;
    if (*p == '.') {
      p++;
      if (!*p) return false;
    } else if (*p) {
      return false;
    }
  }
  *count = n;
  return true;
}

void OidText(const oid *arcs, size_t count, char *out, size_t size) {
  DottedText text(out, size);
  for (size_t i = 0; i < count; i++) text.Add(arcs[i]);
}

// Per-request state of the callback that the library calls from
// snmp_sess_read / snmp_sess_timeout (always on the requesting thread).
struct Waiter {
  bool waiting = true;
  int status = SNMP_STATUS_OK;
  netsnmp_pdu *reply = nullptr;
};

// The library frees a received PDU once its callback returns. Its bindings
// are moved into a PDU of our own instead of copied one by one (a full read
// answers with a hundred and more); the library then frees an empty list.
netsnmp_pdu *TakeReceived(netsnmp_pdu *pdu) {
  netsnmp_pdu *own = snmp_pdu_create(pdu->command);
  if (!own) return nullptr;
  own->version = pdu->version;
  own->errstat = pdu->errstat;
  own->errindex = pdu->errindex;
  own->variables = pdu->variables;
  pdu->variables = nullptr;
  return own;
}

int OnResponse(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
  Waiter *w = static_cast<Waiter *>(magic);
  // The library also reports its own retry and connection steps here; only
  // an answer or a final failure ends the wait.
  if (op == NETSNMP_CALLBACK_OP_RESEND || op == NETSNMP_CALLBACK_OP_CONNECT) return 1;
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
    w->reply = TakeReceived(pdu);
    w->status = w->reply ? SNMP_STATUS_OK : SNMP_STATUS_LIBRARY;
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    w->status = SNMP_STATUS_TIMEOUT;
  } else {
    w->status = SNMP_STATUS_LIBRARY;
  }
  w->waiting = false;
  return 1;
}

long SettingMs(const char *key) {
  long v = setting_long(key);
  return v > 0 ? v : setting_default_long(key);
}

}  // namespace

const char *SnmpErrorMsg(int status) {
  switch (status) {
    case 0:
      return "Success";
    case -1:
      return "Invalid address";
    case 1:
      return "Info code not in the info table";
    case 2:
      return "First GET failed";
    case 4:
      return "AP unreachable";
    case SNMP_STATUS_TIMEOUT:
      return "No response from the AP";
    case SNMP_STATUS_SESSION:
      return "Cannot open an SNMP session";
    case SNMP_STATUS_SEND:
      return "Cannot send the SNMP request";
    case SNMP_STATUS_BAD_OID:
      return "Invalid OID";
    case SNMP_STATUS_NO_SUCH_OBJECT:
      return "No such object on the AP";
    case SNMP_STATUS_BAD_REPLY:
      return "Malformed reply from the AP";
    case SNMP_STATUS_LIBRARY:
      return "SNMP library failure";
    default:
      break;
  }
  // Error-status values of SNMP replies (v1 1..5, v2c 6..18).
  static const char *const kAgentErrors[] = {
      "AP reports: no error",
      "AP reports: response too big",
      "AP reports: no such name",
      "AP reports: bad value",
      "AP reports: read-only",
      "AP reports: general error",
      "AP reports: no access",
      "AP reports: wrong type",
      "AP reports: wrong length",
      "AP reports: wrong encoding",
      "AP reports: wrong value",
      "AP reports: no creation",
      "AP reports: inconsistent value",
      "AP reports: resource unavailable",
      "AP reports: commit failed",
      "AP reports: undo failed",
      "AP reports: authorization error",
      "AP reports: not writable",
      "AP reports: inconsistent name",
  };
  int e = SNMP_STATUS_AGENT_ERROR - status;
  if (e > 0 && e < (int)(sizeof kAgentErrors / sizeof kAgentErrors[0])) return kAgentErrors[e];
  if (e > 0 && e < 100) return "AP reports: unknown error";
  return "Unknown status";
}

namespace {
std::once_flag g_init_once;

void InitLibrary(const char *program) {
  // Nothing but numeric OIDs are used: no MIB module is loaded, no MIB
  // directory scanned (a scan would also write index files).
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", "", 1);
  netsnmp_set_mib_directory("");
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  // The library's certificate index creates directories below its
  // persistent directory during start-up even when nothing is persisted;
  // a directory below /proc can never be created, so nothing is written.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                        "/proc/self/no-snmp-state");
  snmp_disable_log();
  snmp_enable_stderrlog();
  std::lock_guard<std::mutex> lock(g_library);
  init_snmp(program);
}

void EnsureInit() { std::call_once(g_init_once, InitLibrary, "gateway"); }
}  // namespace

void SnmpLibraryInit(const char *program) { std::call_once(g_init_once, InitLibrary, program); }

long SnmpShortTimeoutMs() { return SettingMs(SET_SNMP_TIMEOUT_MS); }
long SnmpBulkTimeoutMs() { return SettingMs(SET_SNMP_BULK_TIMEOUT_MS); }

bool SnmpParseIpv4(const char *text, unsigned char addr[4]) {
  struct in_addr a;
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  if (addr) memcpy(addr, &a, 4);
  return true;
}

SnmpRequest::SnmpRequest(Kind kind) {
  EnsureInit();
  std::lock_guard<std::mutex> lock(g_library);
  pdu_ = snmp_pdu_create(kind == Set ? SNMP_MSG_SET : SNMP_MSG_GET);
}

SnmpRequest::~SnmpRequest() {
  if (pdu_) snmp_free_pdu(static_cast<netsnmp_pdu *>(pdu_));
}

bool SnmpRequest::Add(const char *oid_text, unsigned char type, const void *value, size_t length) {
  oid arcs[MAX_OID_LEN];
  size_t n = 0;
  if (!pdu_ || !ParseOid(oid_text, arcs, &n)) return false;
  netsnmp_pdu *pdu = static_cast<netsnmp_pdu *>(pdu_);
  return snmp_pdu_add_variable(pdu, arcs, n, type, value, length) != nullptr;
}

bool SnmpRequest::AddNull(const char *oid) { return Add(oid, ASN_NULL, nullptr, 0); }

bool SnmpRequest::AddInteger(const char *oid, int32_t value) {
  long v = value;
  return Add(oid, ASN_INTEGER, &v, sizeof v);
}

bool SnmpRequest::AddOctets(const char *oid, const void *bytes, size_t length) {
  return Add(oid, ASN_OCTET_STR, length ? bytes : "", length);
}

bool SnmpRequest::AddIpAddress(const char *oid, const unsigned char addr[4]) {
  return Add(oid, ASN_IPADDRESS, addr, 4);
}

SnmpReply::~SnmpReply() { Take(nullptr); }

void SnmpReply::Take(void *pdu) {
  if (pdu_) snmp_free_pdu(static_cast<netsnmp_pdu *>(pdu_));
  pdu_ = pdu;
  bindings_.clear();
  if (pdu_)
    for (netsnmp_variable_list *v = static_cast<netsnmp_pdu *>(pdu_)->variables; v;
         v = v->next_variable)
      bindings_.push_back(v);
}

bool SnmpReply::binding(size_t i, SnmpReplyBinding *out) const {
  if (i >= bindings_.size()) return false;
  const netsnmp_variable_list *v = static_cast<const netsnmp_variable_list *>(bindings_[i]);
  OidText(v->name, v->name_length, out->oid, sizeof out->oid);
  out->number = 0;
  out->bytes = nullptr;
  out->length = 0;
  switch (v->type) {
    case ASN_NULL:
      out->type = SnmpValueType::None;
      break;
    case ASN_INTEGER:
      out->type = SnmpValueType::Integer;
      out->number = (int32_t)*v->val.integer;
      break;
    case ASN_OCTET_STR:
      out->type = SnmpValueType::Octets;
      out->bytes = v->val.string;
      out->length = v->val_len;
      break;
    case ASN_IPADDRESS:
      out->type = v->val_len == 4 ? SnmpValueType::IpAddress : SnmpValueType::Other;
      out->bytes = v->val.string;
      out->length = v->val_len;
      break;
    case ASN_TIMETICKS:
      out->type = SnmpValueType::TimeTicks;
      out->number = (uint32_t)*v->val.integer;
      break;
    case ASN_COUNTER:
      out->type = SnmpValueType::Counter32;
      out->number = (uint32_t)*v->val.integer;
      break;
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      out->type = SnmpValueType::Exception;
      break;
    default:
      out->type = SnmpValueType::Other;
      break;
  }
  return true;
}

int SnmpExchange(const char *address, SnmpVersion version, long timeout_ms,
                 const SnmpRequest &request, SnmpReply *reply) {
  // Only numeric addresses: the library would otherwise resolve names.
  char peer[80];
  struct in6_addr a6;
  if (SnmpParseIpv4(address, nullptr)) {
    snprintf(peer, sizeof peer, "udp:%s:161", address);
  } else if (version == SnmpVersion::V2c && inet_pton(AF_INET6, address, &a6) == 1) {
    snprintf(peer, sizeof peer, "udp6:[%s]:161", address);
  } else {
    return SNMP_STATUS_INVALID_ADDRESS;
  }
  if (!request.pdu()) return SNMP_STATUS_LIBRARY;

  const char *community = setting_text(SET_SNMP_COMMUNITY);
  Waiter waiter;
  void *handle;
  int sock = -1;
  netsnmp_large_fd_set fds;
  // How long to wait for the next event of the request, from the library:
  // -1 for no limit. Called under the lock.
  auto next_wait_ms = [&]() {
    struct timeval tv;
    // block 1 on the way in: wait no longer than the request's own
    // time-out (0 would mean "do not wait at all").
    int numfds = 0, block = 1;
    timerclear(&tv);
    NETSNMP_LARGE_FD_ZERO(&fds);
    snmp_sess_select_info2_flags(handle, &numfds, &fds, &tv, &block, NETSNMP_SELECT_NOALARMS);
    return block ? -1 : (int)(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  };
  int wait_ms;
  {
    std::lock_guard<std::mutex> lock(g_library);
    netsnmp_session cfg;
    snmp_sess_init(&cfg);
    cfg.peername = peer;
    cfg.version = version == SnmpVersion::V1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    cfg.community = (u_char *)community;
    cfg.community_len = strlen(community);
    cfg.retries = 1;
    cfg.timeout = timeout_ms * 1000L;  // the library counts microseconds
    handle = snmp_sess_open(&cfg);
    if (!handle) return SNMP_STATUS_SESSION;
    netsnmp_transport *t = snmp_sess_transport(handle);
    // No close-on-exec needed: programs start with no descriptor above 2.
    if (t) sock = t->sock;
    netsnmp_pdu *pdu = snmp_clone_pdu(static_cast<netsnmp_pdu *>(request.pdu()));
    if (!pdu || sock < 0 || !snmp_sess_async_send(handle, pdu, OnResponse, &waiter)) {
      if (pdu) snmp_free_pdu(pdu);
      snmp_sess_close(handle);
      return sock < 0 ? SNMP_STATUS_SESSION : SNMP_STATUS_SEND;
    }
    netsnmp_large_fd_set_init(&fds, sock + 1);
    wait_ms = next_wait_ms();
  }

  // Each answer or time-out is handled, and the next wait worked out (or
  // the session closed), under one hold of the lock.
  while (waiter.waiting) {
    struct pollfd p = {sock, POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    std::lock_guard<std::mutex> lock(g_library);
    if (n > 0) {
      NETSNMP_LARGE_FD_ZERO(&fds);
      NETSNMP_LARGE_FD_SET(sock, &fds);
      snmp_sess_read2(handle, &fds);
    } else if (n == 0) {
      snmp_sess_timeout(handle);
    } else if (errno != EINTR) {
      waiter.status = SNMP_STATUS_LIBRARY;
      waiter.waiting = false;
    }
    if (waiter.waiting)
      wait_ms = next_wait_ms();
    else
      snmp_sess_close(handle);
  }
  netsnmp_large_fd_set_cleanup(&fds);

  int status = waiter.status;
  if (status == SNMP_STATUS_OK && waiter.reply) {
    // error-status comes from the AP as a signed number: a negative or
    // huge one must not land on 0, -1, 1, 2 or 4, so it becomes 99.
    long err = waiter.reply->errstat;
    if (err < 0 || err > 99) err = 99;
    if (err != SNMP_ERR_NOERROR) status = SNMP_STATUS_AGENT_ERROR - (int)err;
  }
  if (status == SNMP_STATUS_OK && reply)
    reply->Take(waiter.reply);
  else if (waiter.reply)
    snmp_free_pdu(waiter.reply);
  return status;
}

// ---- Notification listener

namespace {

int OnNotification(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) return 1;
  if (pdu->command != SNMP_MSG_TRAP && pdu->command != SNMP_MSG_TRAP2 &&
      pdu->command != SNMP_MSG_INFORM)
    return 1;
  // Only a copy leaves the library's hands here; the caller converts it
  // once the read is over.
  netsnmp_pdu *copy = snmp_clone_pdu(pdu);
  if (copy) SnmpListenerReceived(magic, copy);
  return 1;
}

SnmpNotifyBinding ConvertBinding(const netsnmp_variable_list *v) {
  SnmpNotifyBinding b;
  char text[kOidBufferSize];
  OidText(v->name, v->name_length, text, sizeof text);
  b.oid = text;
  b.number = 0;
  switch (v->type) {
    case ASN_NULL:
      b.type = SnmpValueType::None;
      break;
    case ASN_INTEGER:
      b.type = SnmpValueType::Integer;
      b.number = (int32_t)*v->val.integer;
      break;
    case ASN_OCTET_STR:
      b.type = SnmpValueType::Octets;
      b.bytes.assign((const char *)v->val.string, v->val_len);
      break;
    case ASN_IPADDRESS:
      b.type = SnmpValueType::IpAddress;
      b.bytes.assign((const char *)v->val.string, v->val_len);
      break;
    case ASN_TIMETICKS:
      b.type = SnmpValueType::TimeTicks;
      b.number = (uint32_t)*v->val.integer;
      break;
    case ASN_COUNTER:
      b.type = SnmpValueType::Counter32;
      b.number = (uint32_t)*v->val.integer;
      break;
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      b.type = SnmpValueType::Exception;
      break;
    default:
      b.type = SnmpValueType::Other;
      break;
  }
  return b;
}

bool OidEquals(const netsnmp_variable_list *v, const oid *name, size_t len) {
  return v && snmp_oid_compare(v->name, v->name_length, name, len) == 0;
}

SnmpNotification ConvertNotification(const netsnmp_pdu *pdu) {
  SnmpNotification n;
  n.kind = pdu->command == SNMP_MSG_TRAP    ? SnmpNotificationKind::TrapV1
           : pdu->command == SNMP_MSG_TRAP2 ? SnmpNotificationKind::TrapV2c
                                            : SnmpNotificationKind::Inform;
  if (pdu->community) n.community.assign((const char *)pdu->community, pdu->community_len);
  n.source_port = 0;
  const netsnmp_indexed_addr_pair *addr =
      static_cast<const netsnmp_indexed_addr_pair *>(pdu->transport_data);
  if (addr && pdu->transport_data_length >= (int)sizeof(struct sockaddr_in) &&
      addr->remote_addr.sa.sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr->remote_addr.sin.sin_addr, text, sizeof text)) n.source = text;
    n.source_port = ntohs(addr->remote_addr.sin.sin_port);
  }
  n.error_status = pdu->errstat;

  const netsnmp_variable_list *v = pdu->variables;
  char text[kOidBufferSize];
  if (n.kind == SnmpNotificationKind::TrapV1) {
    if (pdu->trap_type == SNMP_TRAP_ENTERPRISESPECIFIC) {
      OidText(pdu->enterprise, pdu->enterprise_length, text, sizeof text);
      n.identifier = std::string(text) + ".0." + std::to_string(pdu->specific_type);
    } else {
      n.identifier = "1.3.6.1.6.3.1.1.5." + std::to_string(pdu->trap_type + 1);
    }
  } else {
    static const oid kUptime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    static const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    const netsnmp_variable_list *second = v ? v->next_variable : nullptr;
    if (OidEquals(v, kUptime, OID_LENGTH(kUptime)) && v->type == ASN_TIMETICKS &&
        OidEquals(second, kTrapOid, OID_LENGTH(kTrapOid)) && second->type == ASN_OBJECT_ID) {
      OidText(second->val.objid, second->val_len / sizeof(oid), text, sizeof text);
      n.identifier = text;
      v = second->next_variable;
    }
  }
  for (; v; v = v->next_variable) n.bindings.push_back(ConvertBinding(v));
  return n;
}

}  // namespace

int SnmpListenerReceived(void *listener, void *pdu) {
  // Called from inside the library: no exception may leave here.
  try {
    static_cast<SnmpListener *>(listener)->received_.push_back(pdu);
  } catch (const std::bad_alloc &) {
    snmp_free_pdu(static_cast<netsnmp_pdu *>(pdu));
    return -1;
  }
  return 0;
}

SnmpListener::SnmpListener(const char *transport) {
  EnsureInit();
  std::lock_guard<std::mutex> lock(g_library);
  errno = 0;
  netsnmp_transport *t = netsnmp_transport_open_server("snmptrap", transport);
  if (!t) {
    error_ = errno ? strerror(errno) : "cannot open the transport";
    return;
  }
  // Every AP of a site may send its first heartbeat in the same second
  // (the gateway or the switch came back); the default buffer holds only a
  // few hundred small datagrams, and a lost heartbeat costs its AP a whole
  // heartbeat period. The kernel caps the size at its own maximum.
  int rcvbuf = kListenerReceiveBuffer;
  setsockopt(t->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sock_ = t->sock;
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_DEFAULT_VERSION;  // v1 and v2c alike
  s.callback = OnNotification;
  s.callback_magic = this;
  s.authenticator = nullptr;
  s.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;
  // The single-session API: this session is not in the library's global
  // list, so no other thread's select or read ever touches it.
  handle_ = snmp_sess_add(&s, t, nullptr, nullptr);
  if (!handle_) {
    error_ = "cannot add the listening session";
    sock_ = -1;
  }
}

SnmpListener::~SnmpListener() {
  std::lock_guard<std::mutex> lock(g_library);
  for (void *p : received_) snmp_free_pdu(static_cast<netsnmp_pdu *>(p));
  if (handle_) snmp_sess_close(handle_);
}

int SnmpListener::Poll(int timeout_ms, SnmpNotificationHandler handler, void *data) {
  if (!handle_) return -1;
  struct pollfd p = {sock_, POLLIN, 0};
  int n = poll(&p, 1, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  std::vector<SnmpNotification> got;
  {
    std::lock_guard<std::mutex> lock(g_library);
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, sock_ + 1);
    NETSNMP_LARGE_FD_ZERO(&fds);
    NETSNMP_LARGE_FD_SET(sock_, &fds);
    snmp_sess_read2(handle_, &fds);
    netsnmp_large_fd_set_cleanup(&fds);
    for (void *raw : received_) {
      netsnmp_pdu *pdu = static_cast<netsnmp_pdu *>(raw);
      if (pdu->command == SNMP_MSG_INFORM) {
        // An unanswered inform is sent again by the AP, and each copy
        // would be handled again.
        netsnmp_pdu *reply = snmp_clone_pdu(pdu);
        if (reply) {
          reply->command = SNMP_MSG_RESPONSE;
          reply->errstat = 0;
          reply->errindex = 0;
          if (!snmp_sess_send(handle_, reply)) snmp_free_pdu(reply);
        }
      }
      // Without memory for its copy a notification is dropped; every PDU
      // is freed and the list emptied all the same.
      try {
        got.push_back(ConvertNotification(pdu));
      } catch (const std::bad_alloc &) {
      }
      snmp_free_pdu(pdu);
    }
    received_.clear();
  }
  for (const SnmpNotification &notification : got) handler(notification, data);
  return (int)got.size();
}
