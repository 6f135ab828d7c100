// simap: simulated access points for the tests. Each AP is an SNMP agent (the
// net-snmp agent library) on <address>:161 that answers the APs' enterprise
// MIB 1.3.6.1.4.1.32473.100 with the value types the APs use, checks the
// community, stages SETs and applies them when a commit code is set to 1, and
// journals every request and every committed SET.
//
//   simap --journal FILE --ready FILE --ap ADDR [AP options] [--ap ADDR ...]
//   simap trap --from ADDR --to ADDR[:PORT] --code N --mac MAC [--ip ADDR]
//              [--result R] [--vbs N] [--community C] [--inform] [--v1]
//              [--bare] [--mac-bytes HEX] [--type10 T] [--type11 T]
//              [--type12 T] [--errstat N]
//     --v1          a version-1 enterprise-specific trap (enterprise
//                   ...100.3, specific = the code's arc), no leading pair
//     --bare        version 2c without sysUpTime.0 and snmpTrapOID.0
//     --mac-bytes   binding 10 as these bytes (hex) instead of --mac
//     --typeN T     the type of binding N: i integer, s octets, a address
//     --errstat N   the notification's error-status
//     --repeat N    N notifications, the last two MAC bytes of the copies
//                   counting 1, 2, ... (the original goes last)
//
// AP options (they apply to the --ap before them):
//   --vaps N            VAP count the AP reports (4: one radio, else two)
//   --stations A[,B]    stations on radio 1 and radio 2
//   --community TEXT    community it accepts (default: the configured one)
//   --omit SUFFIX       leave out the object SUFFIX (below the prefix)
//   --wrong-type SUFFIX answer SUFFIX with another type than its own
//   --refuse-set SUFFIX:ERR  refuse a SET of SUFFIX with error-status ERR
//   --silent-after N    answer N requests, then none
//   --silent-sets       never answer a SET
//   --delay-ms N        wait N ms before each answer
//   --answer-as S=T     answer a GET of object S with S's value under the
//                       OID of T (an answer for something not asked)
//   --error-status N    answer every request itself with error-status N (any
//                       number, also ones the agent library would not send)
//   --clock TEXT        the clock text (code 25); a clock set as "MMDDhhmmYYYY"
//                       reads back as "YYYY-MM-DD hh:mm:00"
//   --gb2312-ssids      SSIDs of VAPs other than 1 and 5 in GB2312
//   --heartbeat-ms N    send a heartbeat (code 81, own MAC and address) from
//                       the AP's address every N ms, the first at start
//   --trap-to ADDR[:P]  where heartbeats go (default 127.0.0.1:162)
//   --value SUFFIX=T:V  set an object: T i (integer), s (text), x (hex
//                       bytes), a (address), t (TimeTicks), c (Counter32)
//
// Journal lines (one write each, so they can be read while simap runs):
//   REQ <ap> <v1|v2c> <ok|bad> <GET|SET|...> <n> <oid>=<value> ...
//   SET <ap> <oid>=<value>         a binding of a SET that was carried out
//   APPLY <ap> <n>                 a commit code applied n staged values
//   DROP <ap> <reason>             a request left unanswered
//   HEARTBEAT <ap>                 a heartbeat was sent
// Values: null, i:N, s:TEXT (bytes outside ! to ~ and '\' as \xHH), a:ADDR,
// t:N, c:N, x:<type>. The community is never written, only ok or bad.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "settings.h"

namespace {

const char kPrefix[] = "1.3.6.1.4.1.32473.100";
const oid kPrefixArcs[] = {1, 3, 6, 1, 4, 1, 32473, 100};

struct Value {
  u_char type = ASN_NULL;
  long number = 0;
  std::string bytes;  // octets, or the 4 bytes of an address
  bool writable = false;
  bool any_type = false;  // 1.1.1.1.62.1 is written as text and as integer
};

struct Ap {
  std::string address;
  std::string community;
  int vaps = 4;
  int stations[2] = {0, 0};
  std::set<std::string> omit, wrong_type;
  std::map<std::string, int> refuse;
  std::map<std::string, std::string> answer_as;  // full OIDs
  long silent_after = -1;
  bool silent_sets = false;
  int delay_ms = 0;
  bool raw_error = false;
  long error_status = 0;
  std::string clock = "2026-12-17 04:00:00";
  bool gb2312 = false;
  std::vector<std::pair<std::string, std::string>> overrides;

  long heartbeat_ms = 0;  // 0: sends no heartbeats
  std::string trap_to = "127.0.0.1";
  long long next_heartbeat = 0;
  void *trap_session = nullptr;

  std::map<std::string, Value> live, staged;
  long answered = 0;
};

int g_journal = -1;
volatile sig_atomic_t g_stop = 0;

void Journal(const std::string &line) {
  if (g_journal < 0) return;
  std::string l = line + "\n";
  if (write(g_journal, l.data(), l.size()) < 0) perror("journal");
}

std::string Full(const std::string &suffix) { return std::string(kPrefix) + "." + suffix; }

std::string OidText(const oid *name, size_t len) {
  std::string s;
  char b[24];
  for (size_t i = 0; i < len; i++) {
    snprintf(b, sizeof b, i ? ".%lu" : "%lu", (unsigned long)name[i]);
    s += b;
  }
  return s;
}

std::string Escape(const u_char *p, size_t n) {
  std::string s;
  char b[8];
  for (size_t i = 0; i < n; i++) {
    if (p[i] > ' ' && p[i] <= '~' && p[i] != '\\') {
      s += (char)p[i];
    } else {
      snprintf(b, sizeof b, "\\x%02X", p[i]);
      s += b;
    }
  }
  return s;
}

std::string VarText(const netsnmp_variable_list *v) {
  char b[64];
  switch (v->type) {
    case ASN_NULL:
      return "null";
    case ASN_INTEGER:
      snprintf(b, sizeof b, "i:%ld", *v->val.integer);
      return b;
    case ASN_OCTET_STR:
      return "s:" + Escape(v->val.string, v->val_len);
    case ASN_IPADDRESS:
      if (v->val_len != 4) return "a:?";
      snprintf(b, sizeof b, "a:%u.%u.%u.%u", v->val.string[0], v->val.string[1], v->val.string[2],
               v->val.string[3]);
      return b;
    case ASN_TIMETICKS:
      snprintf(b, sizeof b, "t:%lu", (unsigned long)*v->val.integer);
      return b;
    case ASN_COUNTER:
      snprintf(b, sizeof b, "c:%lu", (unsigned long)*v->val.integer);
      return b;
    default:
      snprintf(b, sizeof b, "x:%d", v->type);
      return b;
  }
}

Value Int(long n, bool w = true) {
  Value v;
  v.type = ASN_INTEGER;
  v.number = n;
  v.writable = w;
  return v;
}
Value Text(const std::string &s, bool w = true) {
  Value v;
  v.type = ASN_OCTET_STR;
  v.bytes = s;
  v.writable = w;
  return v;
}
Value Addr(const std::string &s, bool w = true) {
  Value v;
  v.type = ASN_IPADDRESS;
  struct in_addr a;
  inet_pton(AF_INET, s.c_str(), &a);
  v.bytes.assign((const char *)&a, 4);
  v.writable = w;
  return v;
}
Value Bytes(const std::vector<unsigned char> &b, bool w = false) {
  Value v;
  v.type = ASN_OCTET_STR;
  v.bytes.assign(b.begin(), b.end());
  v.writable = w;
  return v;
}
Value Ticks(unsigned long t) {
  Value v;
  v.type = ASN_TIMETICKS;
  v.number = (long)t;
  return v;
}
Value Counter(unsigned long c) {
  Value v;
  v.type = ASN_COUNTER;
  v.number = (long)c;
  return v;
}

bool ParseValue(const std::string &text, Value *out) {
  if (text.size() < 2 || text[1] != ':') return false;
  std::string body = text.substr(2);
  switch (text[0]) {
    case 'i':
      *out = Int(strtol(body.c_str(), nullptr, 10));
      return true;
    case 's':
      *out = Text(body);
      return true;
    case 'a':
      *out = Addr(body);
      return true;
    case 't':
      *out = Ticks(strtoul(body.c_str(), nullptr, 10));
      return true;
    case 'c':
      *out = Counter(strtoul(body.c_str(), nullptr, 10));
      return true;
    case 'x': {
      std::vector<unsigned char> b;
      for (size_t i = 0; i + 1 < body.size(); i += 2)
        b.push_back((unsigned char)strtoul(body.substr(i, 2).c_str(), nullptr, 16));
      *out = Bytes(b, true);
      return true;
    }
    default:
      return false;
  }
}

// The AP's MIB, filled from its settings.
void BuildMib(Ap &ap) {
  auto &m = ap.live;
  struct in_addr a;
  inet_pton(AF_INET, ap.address.c_str(), &a);
  const unsigned char *ip = (const unsigned char *)&a;
  auto set = [&](const std::string &suffix, const Value &v) { m[Full(suffix)] = v; };

  set("1.1.1.1.7.1", Int(0));
  set("1.1.1.1.8.1", Int(0));
  set("1.1.1.1.40.1", Int(1));
  set("1.1.1.1.15.1", Addr(ap.address));
  set("1.1.1.1.16.1", Addr("255.0.0.0"));
  set("1.1.1.1.17.1", Addr("127.0.0.1"));
  set("1.1.1.1.29.1", Addr("127.0.0.53"));
  set("1.1.1.1.30.1", Addr("127.0.0.54"));
  set("1.1.1.1.18.1", Bytes({0x00, 0x1A, 0x2B, ip[1], ip[2], ip[3]}));
  set("1.1.1.1.13.1", Ticks(9000000));
  set("1.1.1.1.20.1", Text("V2.4.1", false));
  set("1.1.1.1.22.1", Text("build-7", false));
  set("1.1.1.1.19.1", Text("simfw", false));
  set("1.1.1.1.10.1", Text("SimAP Lab", false));
  set("1.1.1.1.12.1", Text(ap.vaps == 4 ? "SIM-AP-1R" : "SIM-AP-2R", false));
  set("1.1.1.1.52.1", Int(0));
  set("1.1.1.1.53.1", Int(0));
  set("1.1.1.1.54.1", Int(0));
  set("1.1.1.1.55.1", Addr("127.0.0.1"));
  set("1.1.1.1.56.1", Text("default"));
  set("1.1.1.1.57.1", Text("AP-" + ap.address));
  set("1.1.1.1.58.1", Int(0));
  set("1.1.1.1.59.1", Int(1));
  set("1.1.1.1.60.1", Int(300));
  set("1.1.1.1.61.1", Text(ap.clock));
  Value both = Text("");
  both.any_type = true;
  set("1.1.1.1.62.1", both);
  set("1.3.1.0", Int(ap.vaps, false));

  for (int v = 1; v <= ap.vaps; v++) {
    std::string n = std::to_string(v);
    std::string ssid = "SimAP-" + n;
    if (ap.gb2312 && v != 1 && v != 5)
      ssid = "\xD6\xD0\xCE\xC4-" + n;  // GB2312 of two CJK characters
    set("1.3.3.1.3." + n, Int(1));
    set("1.3.3.1.4." + n, Int(0));
    set("1.3.3.1.2." + n, Text(ssid));
    set("1.3.2.1.3." + n, Bytes({0x02, 0x1A, 0x2B, ip[3], 0x00, (unsigned char)v}));
    set("1.3.3.1.7." + n, Int(v % 4));
    set("1.3.3.1.8." + n, Int(1));
    set("1.3.3.1.9." + n, Int(v % 3));
    set("1.3.3.1.10." + n, Int(v));
    set("1.4.1.1.3." + n, Int(0));
    set("1.4.1.1.2." + n, Text("wepkey" + n));
    set("1.4.2.1.3." + n, Int(1));
    set("1.4.2.1.2." + n, Text("pskkey-" + n));
  }
  // Radio settings; radio 2 holds 100 more than radio 1, so that a value
  // that lands in the wrong radio's field shows.
  const struct {
    const char *column;
    long base;
  } radio[] = {{"1.3.3.1.5", 0},   {"1.2.3.1.13", 9},   {"1.2.3.1.23", 2},   {"1.2.3.1.22", 1},
               {"1.2.3.1.4", 54},  {"1.2.3.1.26", 100}, {"1.2.3.1.28", 234}, {"1.2.3.1.29", 235},
               {"1.2.3.1.24", 1},  {"1.2.3.1.36", 17},  {"1.2.3.1.40", 3},   {"1.2.3.1.41", 60},
               {"1.2.3.1.21", 32}, {"1.2.3.1.10", 6},   {"1.2.3.1.11", 11}};
  int radios = ap.vaps == 4 ? 1 : 2;
  for (int r = 1; r <= radios; r++) {
    std::string n = std::to_string(r);
    for (const auto &c : radio) set(std::string(c.column) + "." + n, Int(c.base + (r - 1) * 100));
    set("1.2.3.1.15." + n, Text(r == 1 ? "20dB" : "23dB", false));
    set("1.2.3.1.31." + n, Int(ap.stations[r - 1], false));
  }
  int total = ap.stations[0] + (radios == 2 ? ap.stations[1] : 0);
  for (int s = 1; s <= total; s++) {
    std::string n = std::to_string(s);
    std::vector<unsigned char> mac = {
        0x00, 0x11, 0x22, 0x00, (unsigned char)(s >> 8), (unsigned char)s};
    if (s == 1) mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    set("2.5.1.1.1." + n, Bytes(mac));
    set("2.5.1.1.10." + n, Addr("10.0.0." + std::to_string(s % 250 + 1)));
    set("2.5.1.1.2." + n, Ticks(s == 1 ? 6100 : (unsigned long)s * 6000));
    set("2.5.1.1.3." + n, Text("sta" + n, false));
    set("2.5.1.1.5." + n, Counter((unsigned long)s * 1000));
    set("2.5.1.1.7." + n, Counter((unsigned long)s * 2000));
  }
  set("1.4.4.1.2.1", Addr("0.0.0.0"));
  set("1.4.4.1.3.1", Int(0));
  set("1.4.4.1.4.1", Text(""));
  set("2.3.1.1.23.1", Counter(0));
  set("2.3.1.1.22.1", Counter(0));
  set("2.3.2.1.5.1", Counter(0));
  set("2.3.2.1.6.1", Counter(0));
  set("1.9.1.0", Int(0));
  set("1.9.2.0", Text(""));
  set("1.9.3.0", Int(0));
  set("1.9.4.0", Int(0));
  set("1.9.5.0", Addr("0.0.0.0"));
  set("1.9.6.0", Int(0));
  set("1.9.7.0", Text(""));
  set("1.9.8.0", Text(""));
  set("1.9.9.0", Int(0, false));
  set("1.9.10.0", Text("idle", false));

  for (const auto &o : ap.overrides) {
    Value v;
    if (ParseValue(o.second, &v)) m[Full(o.first)] = v;
  }
  for (const auto &s : ap.omit) m.erase(Full(s));
}

// Commit codes: the configuration push ends with 11 or 12, the query tool's
// name and reboot settings with 22. Everything else that is set waits for one
// of them, except the clock and the upgrade objects, which act at once.
bool IsCommit(const std::string &o) {
  return o == Full("1.1.1.1.53.1") || o == Full("1.1.1.1.54.1") || o == Full("1.1.1.1.58.1");
}
bool ActsAtOnce(const std::string &o) {
  return o == Full("1.1.1.1.61.1") || o.compare(0, strlen(kPrefix) + 5, Full("1.9.")) == 0;
}

// A clock setting as the controller sends it: twelve digits, month, day,
// hour, minute and year.
bool IsClockSetting(const std::string &text) {
  return text.size() == 12 && text.find_first_not_of("0123456789") == std::string::npos;
}

Ap *ApOf(netsnmp_agent_request_info *reqinfo) {
  return static_cast<Ap *>(reqinfo->asp->session->callback_magic);
}

int Handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
            netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  Ap *ap = ApOf(reqinfo);
  for (netsnmp_request_info *r = requests; r; r = r->next) {
    netsnmp_variable_list *vb = r->requestvb;
    std::string o = OidText(vb->name, vb->name_length);
    auto it = ap->live.find(o);
    switch (reqinfo->mode) {
      case MODE_GET: {
        if (it == ap->live.end()) {
          netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
          break;
        }
        const Value &v = it->second;
        if (ap->wrong_type.count(o.substr(strlen(kPrefix) + 1))) {
          if (v.type == ASN_OCTET_STR) {
            long seven = 7;
            snmp_set_var_typed_value(vb, ASN_INTEGER, &seven, sizeof seven);
          } else {
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, "wrong", 5);
          }
        } else if (v.type == ASN_OCTET_STR || v.type == ASN_IPADDRESS) {
          snmp_set_var_typed_value(vb, v.type, v.bytes.data(), v.bytes.size());
        } else {
          long n = v.number;
          snmp_set_var_typed_value(vb, v.type, &n, sizeof n);
        }
        auto renamed = ap->answer_as.find(o);
        if (renamed != ap->answer_as.end()) {
          oid name[MAX_OID_LEN];
          size_t len = MAX_OID_LEN;
          if (read_objid(renamed->second.c_str(), name, &len)) snmp_set_var_objid(vb, name, len);
        }
        break;
      }
      case MODE_GETNEXT:
      case MODE_GETBULK:
        netsnmp_set_request_error(reqinfo, r, SNMP_ENDOFMIBVIEW);
        break;
      case MODE_SET_RESERVE1: {
        auto refused = ap->refuse.find(o.substr(strlen(kPrefix) + 1));
        if (refused != ap->refuse.end()) {
          netsnmp_set_request_error(reqinfo, r, refused->second);
        } else if (it == ap->live.end()) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOCREATION);
        } else if (!it->second.writable) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
        } else if (vb->type != it->second.type &&
                   !(it->second.any_type &&
                     (vb->type == ASN_INTEGER || vb->type == ASN_OCTET_STR))) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGTYPE);
        } else if (vb->type == ASN_IPADDRESS && vb->val_len != 4) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGLENGTH);
        }
        break;
      }
      case MODE_SET_COMMIT: {
        Value v = it->second;
        v.type = vb->type;
        if (vb->type == ASN_INTEGER)
          v.number = *vb->val.integer;
        else
          v.bytes.assign((const char *)vb->val.string, vb->val_len);
        Journal("SET " + ap->address + " " + o + "=" + VarText(vb));
        if (IsCommit(o) && vb->type == ASN_INTEGER && *vb->val.integer == 1) {
          size_t n = ap->staged.size();
          for (auto &s : ap->staged) ap->live[s.first] = s.second;
          ap->staged.clear();
          Journal("APPLY " + ap->address + " " + std::to_string(n));
        } else if (o == Full("1.1.1.1.61.1") && IsClockSetting(v.bytes)) {
          // As an AP's clock: set from "MMDDhhmmYYYY", read back as the
          // AP reports its time.
          const std::string &t = v.bytes;
          v.bytes = t.substr(8, 4) + "-" + t.substr(0, 2) + "-" + t.substr(2, 2) + " " +
                    t.substr(4, 2) + ":" + t.substr(6, 2) + ":00";
          ap->live[o] = v;
        } else if (ActsAtOnce(o) || IsCommit(o)) {
          ap->live[o] = v;
        } else {
          ap->staged[o] = v;
        }
        break;
      }
      default:
        break;
    }
  }
  return SNMP_ERR_NOERROR;
}

const char *PduName(int command) {
  switch (command) {
    case SNMP_MSG_GET:
      return "GET";
    case SNMP_MSG_GETNEXT:
      return "GETNEXT";
    case SNMP_MSG_GETBULK:
      return "GETBULK";
    case SNMP_MSG_SET:
      return "SET";
    default:
      return "OTHER";
  }
}

// Every request passes here first: journal it, apply the fault switches, then
// hand it to the agent.
int OnPacket(int op, netsnmp_session *session, int reqid, netsnmp_pdu *pdu, void *magic) {
  Ap *ap = static_cast<Ap *>(magic);
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) return 1;
  bool community_ok = pdu->community_len == ap->community.size() &&
                      memcmp(pdu->community, ap->community.data(), pdu->community_len) == 0;
  int n = 0;
  std::string binds;
  for (netsnmp_variable_list *v = pdu->variables; v; v = v->next_variable, n++)
    binds += " " + OidText(v->name, v->name_length) + "=" + VarText(v);
  Journal("REQ " + ap->address + (pdu->version == SNMP_VERSION_1 ? " v1 " : " v2c ") +
          (community_ok ? "ok " : "bad ") + PduName(pdu->command) + " " + std::to_string(n) +
          binds);
  if (!community_ok) {
    Journal("DROP " + ap->address + " community");
    return 1;
  }
  if (ap->silent_after >= 0 && ap->answered >= ap->silent_after) {
    Journal("DROP " + ap->address + " silent");
    return 1;
  }
  if (ap->silent_sets && pdu->command == SNMP_MSG_SET) {
    Journal("DROP " + ap->address + " silent-set");
    return 1;
  }
  ap->answered++;
  if (ap->delay_ms > 0) usleep((useconds_t)ap->delay_ms * 1000);
  if (ap->raw_error) {
    // The request comes back as its own answer, error-status set.
    netsnmp_pdu *answer = snmp_clone_pdu(pdu);
    if (!answer) return 1;
    answer->command = SNMP_MSG_RESPONSE;
    answer->errstat = ap->error_status;
    answer->errindex = 1;
    if (!snmp_send(session, answer)) snmp_free_pdu(answer);
    return 1;
  }
  return handle_snmp_packet(op, session, reqid, pdu, nullptr);
}

void Quiet() {
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  // Nothing to keep: a persistent directory that can never be created.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                        "/proc/self/no-snmp-state");
  snmp_disable_log();
  snmp_enable_stderrlog();
}

int Usage() {
  fprintf(stderr,
          "usage: simap --journal FILE --ready FILE --ap ADDR [options] ...\n"
          "       simap trap --from ADDR --to ADDR[:PORT] --code N --mac MAC ...\n");
  return 2;
}

// One AP notification: sysUpTime.0, snmpTrapOID.0 (left out with --bare or
// in a version-1 trap), ten AP bindings, then the AP's MAC (binding 10),
// its address (11) and the upgrade result (12) when given; vbs cuts the AP
// bindings to a count.
struct TrapSpec {
  int code = 81;
  int vbs = -1;
  long result = -1;
  bool have_result = false;
  bool inform = false;
  bool v1 = false;
  bool bare = false;
  long errstat = 0;
  std::string mac_bytes;                          // binding 10
  std::string ip;                                 // binding 11 (dotted)
  char type10 = 's', type11 = 'a', type12 = 'i';  // i integer, s octets, a address
};

void AddTyped(netsnmp_pdu *pdu, const std::vector<oid> &name, char type, const std::string &bytes,
              long number) {
  switch (type) {
    case 'i': {
      long v = bytes.empty() ? number : (unsigned char)bytes[0];
      snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &v, sizeof v);
      break;
    }
    case 'a':
      snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_IPADDRESS, bytes.data(),
                            bytes.size());
      break;
    default:
      snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, bytes.data(),
                            bytes.size());
      break;
  }
}

netsnmp_pdu *BuildTrap(const TrapSpec &t, const std::string &from) {
  static const std::map<int, int> kArc = {{81, 15}, {82, 16}, {83, 17}, {84, 18},
                                          {85, 19}, {88, 20}, {89, 21}, {86, 22},
                                          {87, 23}, {90, 24}, {91, 25}};
  auto it = kArc.find(t.code);
  oid arc = (oid)(it == kArc.end() ? 99 : it->second);
  netsnmp_pdu *pdu;
  if (t.v1) {
    // Enterprise-specific: enterprise ...100.3, specific = the arc, so the
    // receiver sees ...100.3.0.<arc>, never one of ...100.3.1.<arc>.
    pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    std::vector<oid> ent(kPrefixArcs, kPrefixArcs + 8);
    ent.push_back(3);
    pdu->enterprise = (oid *)malloc(ent.size() * sizeof(oid));
    memcpy(pdu->enterprise, ent.data(), ent.size() * sizeof(oid));
    pdu->enterprise_length = ent.size();
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = (long)arc;
    struct in_addr a;
    inet_pton(AF_INET, from.c_str(), &a);
    memcpy(pdu->agent_addr, &a, 4);
    pdu->time = 12345;
  } else {
    pdu = snmp_pdu_create(t.inform ? SNMP_MSG_INFORM : SNMP_MSG_TRAP2);
    if (!t.bare) {
      const oid uptime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
      const oid trapoid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
      long ticks = 12345;
      snmp_pdu_add_variable(pdu, uptime, OID_LENGTH(uptime), ASN_TIMETICKS, &ticks, sizeof ticks);
      std::vector<oid> id(kPrefixArcs, kPrefixArcs + 8);
      id.insert(id.end(), {3, 1, arc});
      snmp_pdu_add_variable(pdu, trapoid, OID_LENGTH(trapoid), ASN_OBJECT_ID, id.data(),
                            id.size() * sizeof(oid));
    }
  }
  pdu->errstat = t.errstat;
  int count = t.have_result ? 13 : 12;
  if (t.vbs >= 0 && t.vbs < count) count = t.vbs;
  struct in_addr a;
  inet_pton(AF_INET, t.ip.c_str(), &a);
  std::string ip_bytes((const char *)&a, 4);
  for (int k = 0; k < count; k++) {
    std::vector<oid> name(kPrefixArcs, kPrefixArcs + 8);
    name.insert(name.end(), {3, 2, (oid)(k + 1), 0});
    if (k < 10) {
      long v = k;
      snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &v, sizeof v);
    } else if (k == 10) {
      AddTyped(pdu, name, t.type10, t.mac_bytes, 0);
    } else if (k == 11) {
      AddTyped(pdu, name, t.type11, ip_bytes, 0);
    } else {
      AddTyped(pdu, name, t.type12, t.type12 == 'i' ? "" : std::string("\x01", 1), t.result);
    }
  }
  return pdu;
}

std::string MacBytes(const std::string &mac) {
  unsigned int m[6] = {0};
  sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
  std::string b;
  for (int k = 0; k < 6; k++) b.push_back((char)m[k]);
  return b;
}

// A session from `from` (bound there) to `to`; null when it cannot be opened.
void *OpenTrapSession(const std::string &from, const std::string &to, const std::string &community,
                      bool v1) {
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CLIENT_ADDR, from.c_str());
  netsnmp_session s;
  snmp_sess_init(&s);
  std::string peer = "udp:" + to + (to.find(':') == std::string::npos ? ":162" : "");
  s.peername = (char *)peer.c_str();
  s.version = v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
  s.community = (u_char *)community.c_str();
  s.community_len = community.size();
  s.retries = 0;
  s.timeout = 500000;
  void *handle = snmp_sess_open(&s);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CLIENT_ADDR, nullptr);
  return handle;
}

int SendTrap(int argc, char **argv) {
  std::string from, to, mac, community = "public";
  TrapSpec t;
  bool have_mac_bytes = false;
  int repeat = 1;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--from")
      from = next();
    else if (a == "--to")
      to = next();
    else if (a == "--code")
      t.code = atoi(next().c_str());
    else if (a == "--mac")
      mac = next();
    else if (a == "--mac-bytes") {
      std::string hex = next();
      t.mac_bytes.clear();
      for (size_t k = 0; k + 1 < hex.size(); k += 2)
        t.mac_bytes.push_back((char)strtoul(hex.substr(k, 2).c_str(), nullptr, 16));
      have_mac_bytes = true;
    } else if (a == "--ip")
      t.ip = next();
    else if (a == "--result")
      t.result = atol(next().c_str()), t.have_result = true;
    else if (a == "--vbs")
      t.vbs = atoi(next().c_str());
    else if (a == "--community")
      community = next();
    else if (a == "--inform")
      t.inform = true;
    else if (a == "--v1")
      t.v1 = true;
    else if (a == "--bare")
      t.bare = true;
    else if (a == "--repeat")
      repeat = atoi(next().c_str());
    else if (a == "--errstat")
      t.errstat = atol(next().c_str());
    else if (a == "--type10")
      t.type10 = next()[0];
    else if (a == "--type11")
      t.type11 = next()[0];
    else if (a == "--type12")
      t.type12 = next()[0];
    else
      return Usage();
  }
  if (from.empty() || to.empty()) return Usage();
  if (t.ip.empty()) t.ip = from;
  if (!have_mac_bytes) t.mac_bytes = MacBytes(mac);
  Quiet();
  init_snmp("simap");
  void *ss = OpenTrapSession(from, to, community, t.v1);
  if (!ss) {
    fprintf(stderr, "simap: cannot open a session to %s\n", to.c_str());
    return 1;
  }
  int rc = 0;
  for (int k = 1; k < repeat && t.mac_bytes.size() >= 2; k++) {
    // Each copy with another MAC: the counter in the last two bytes.
    TrapSpec copy = t;
    copy.mac_bytes[copy.mac_bytes.size() - 2] = (char)(k >> 8);
    copy.mac_bytes[copy.mac_bytes.size() - 1] = (char)k;
    netsnmp_pdu *p = BuildTrap(copy, from);
    if (!snmp_sess_send(ss, p)) snmp_free_pdu(p), rc = 1;
  }
  netsnmp_pdu *pdu = BuildTrap(t, from);
  if (t.inform) {
    netsnmp_pdu *response = nullptr;
    rc = snmp_sess_synch_response(ss, pdu, &response) == STAT_SUCCESS ? 0 : 1;
    if (response) snmp_free_pdu(response);
  } else {
    if (!snmp_sess_send(ss, pdu)) snmp_free_pdu(pdu), rc = 1;
  }
  snmp_sess_close(ss);
  return rc;
}

// The AP's MAC as the MIB gives it (object 1.1.1.1.18.1).
std::string ApMacBytes(const Ap &ap) {
  auto it = ap.live.find(Full("1.1.1.1.18.1"));
  return it == ap.live.end() ? std::string(6, '\0') : it->second.bytes;
}

// Heartbeats of the APs that send them: each from its own address, with its
// own MAC and address in bindings 10 and 11.
void SendDueHeartbeats(std::vector<std::unique_ptr<Ap>> &aps) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  for (auto &owned : aps) {
    Ap &ap = *owned;
    if (ap.heartbeat_ms <= 0 || ms < ap.next_heartbeat) continue;
    ap.next_heartbeat = ms + ap.heartbeat_ms;
    if (!ap.trap_session)
      ap.trap_session = OpenTrapSession(ap.address, ap.trap_to, ap.community, false);
    if (!ap.trap_session) continue;
    TrapSpec t;
    t.ip = ap.address;
    t.mac_bytes = ApMacBytes(ap);
    netsnmp_pdu *pdu = BuildTrap(t, ap.address);
    if (!snmp_sess_send(ap.trap_session, pdu)) snmp_free_pdu(pdu);
    Journal("HEARTBEAT " + ap.address);
  }
}

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "trap") == 0) return SendTrap(argc, argv);

  // Owned here for the life of the process; the sessions point at them.
  std::vector<std::unique_ptr<Ap>> aps;
  std::string journal, ready;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    Ap *ap = aps.empty() ? nullptr : aps.back().get();
    if (a == "--journal") {
      journal = next();
    } else if (a == "--ready") {
      ready = next();
    } else if (a == "--ap") {
      aps.emplace_back(new Ap);
      aps.back()->address = next();
      aps.back()->community = setting_text(SET_SNMP_COMMUNITY);
    } else if (!ap) {
      return Usage();
    } else if (a == "--vaps") {
      ap->vaps = atoi(next().c_str());
    } else if (a == "--stations") {
      std::string s = next();
      ap->stations[0] = atoi(s.c_str());
      size_t comma = s.find(',');
      if (comma != std::string::npos) ap->stations[1] = atoi(s.c_str() + comma + 1);
    } else if (a == "--community") {
      ap->community = next();
    } else if (a == "--omit") {
      ap->omit.insert(next());
    } else if (a == "--wrong-type") {
      ap->wrong_type.insert(next());
    } else if (a == "--refuse-set") {
      std::string s = next();
      size_t colon = s.find(':');
      if (colon == std::string::npos) return Usage();
      ap->refuse[s.substr(0, colon)] = atoi(s.c_str() + colon + 1);
    } else if (a == "--silent-after") {
      ap->silent_after = atol(next().c_str());
    } else if (a == "--silent-sets") {
      ap->silent_sets = true;
    } else if (a == "--delay-ms") {
      ap->delay_ms = atoi(next().c_str());
    } else if (a == "--answer-as") {
      std::string s = next();
      size_t eq = s.find('=');
      if (eq == std::string::npos) return Usage();
      ap->answer_as[Full(s.substr(0, eq))] = Full(s.substr(eq + 1));
    } else if (a == "--error-status") {
      ap->raw_error = true;
      ap->error_status = atol(next().c_str());
    } else if (a == "--clock") {
      ap->clock = next();
    } else if (a == "--heartbeat-ms") {
      ap->heartbeat_ms = atol(next().c_str());
    } else if (a == "--trap-to") {
      ap->trap_to = next();
    } else if (a == "--gb2312-ssids") {
      ap->gb2312 = true;
    } else if (a == "--value") {
      std::string s = next();
      size_t eq = s.find('=');
      if (eq == std::string::npos) return Usage();
      ap->overrides.push_back({s.substr(0, eq), s.substr(eq + 1)});
    } else {
      return Usage();
    }
  }
  if (aps.empty()) return Usage();
  if (!journal.empty()) {
    g_journal = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_journal < 0) {
      perror(journal.c_str());
      return 1;
    }
  }

  Quiet();
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
  init_agent("simap");
  // The agent's access control wants a community it knows; which community
  // an AP accepts is decided in OnPacket, before the agent sees a request.
  std::set<std::string> communities;
  for (const auto &ap : aps) communities.insert(ap->community);
  for (const std::string &c : communities) {
    for (const char *token : {"rwcommunity ", "rwcommunity6 "}) {
      std::string line = token + c;
      netsnmp_config(&line[0]);
    }
  }
  init_snmp("simap");
  netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
      "simap", Handler, kPrefixArcs, OID_LENGTH(kPrefixArcs), HANDLER_CAN_RWRITE);
  if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
    fprintf(stderr, "simap: cannot register the MIB handler\n");
    return 1;
  }
  for (const auto &owned : aps) {
    Ap *ap = owned.get();
    BuildMib(*ap);
    std::string listen_at = ap->address.find(':') == std::string::npos
                                ? "udp:" + ap->address + ":161"
                                : "udp6:[" + ap->address + "]:161";
    netsnmp_transport *t = netsnmp_transport_open_server("snmp", listen_at.c_str());
    if (!t) {
      fprintf(stderr, "simap: cannot listen on %s\n", listen_at.c_str());
      return 1;
    }
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_DEFAULT_VERSION;
    s.callback = OnPacket;
    s.callback_magic = ap;
    s.authenticator = nullptr;
    s.isAuthoritative = SNMP_SESS_AUTHORITATIVE;
    if (!snmp_add(&s, t, nullptr, nullptr)) {
      fprintf(stderr, "simap: cannot add the session of %s\n", listen_at.c_str());
      return 1;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (!ready.empty()) {
    // Written under another name and renamed, so a reader never sees it half made.
    std::string tmp = ready + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", (int)getpid()) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), ready.c_str()) != 0) {
      perror(ready.c_str());
      return 1;
    }
  }
  // The agent's own loop, with a bounded wait so that a stop request is
  // seen even where a signal does not interrupt select (sanitizer builds).
  while (!g_stop) {
    int numfds = 0, block = 0;
    fd_set fds;
    FD_ZERO(&fds);
    // Short enough for the heartbeats of a scaled test.
    struct timeval tv = {0, 20000};
    snmp_select_info(&numfds, &fds, &tv, &block);
    int n = select(numfds, &fds, nullptr, nullptr, &tv);
    if (n > 0)
      snmp_read(&fds);
    else if (n == 0)
      snmp_timeout();
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    SendDueHeartbeats(aps);
  }
  return 0;
}
