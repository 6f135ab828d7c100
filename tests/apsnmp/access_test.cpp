// Single requests to one AP: GETs, the probe, SETs by OID and by code,
// against a simulated AP on 127.0.0.2 and a silent address 127.0.0.9.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "mib_table.h"
#include "simap_peer.h"
#include "snmp_access.h"
#include "snmp_session.h"
#include "testdb.h"

using apsnmp::Oid;
using apsnmp::SimAp;

namespace {

const char kAp[] = "127.0.0.2";
const char kSilent[] = "127.0.0.9";  // nothing listens there

// Holds no simulator of its own. Each test starts a SimAp with the options it needs, and one that
// needs only silence uses kSilent.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { APSNMP_SETUP(); }
};

TEST_F(AccessTest, SetValueSendsTheTypeAndValueOfTheSyntax) {
  SimAp sim({"--ap", kAp});
  ASSERT_TRUE(sim.running());
  // A text that is no clean number is still sent: "12abc" goes out as its leading 12, "abc" as 0,
  // and 99999999999 is held at 2147483647, the largest 32-bit int. The simulator logs a space as
  // \x20, so "hall 2" is expected as hall, \x20, 2.
  struct Case {
    const char *suffix;
    uint32_t syntax;
    const char *value;
    const char *sent;  // the binding as the AP received it
    // 0 when the AP accepts the SET. A refusal is the AP's error-status subtracted from
    // SNMP_STATUS_AGENT_ERROR, here 3 for a binding without a value.
    int result;
  } cases[] = {
      {"1.1.1.1.59.1", SYNTAX_INTEGER, "1", "i:1", 0},
      {"1.1.1.1.60.1", SYNTAX_INTEGER, "12abc", "i:12", 0},
      {"1.1.1.1.60.1", SYNTAX_INTEGER, "abc", "i:0", 0},
      {"1.1.1.1.60.1", SYNTAX_INTEGER, "-5", "i:-5", 0},
      {"1.1.1.1.60.1", SYNTAX_INTEGER, "99999999999", "i:2147483647", 0},
      {"1.1.1.1.57.1", SYNTAX_TEXT, "hall 2", "s:hall\\x202", 0},
      {"1.1.1.1.56.1", SYNTAX_TEXT_ALT, "grp", "s:grp", 0},
      {"1.1.1.1.55.1", SYNTAX_IPADDRESS, "10.1.2.3", "a:10.1.2.3", 0},
      // No address: the binding goes without a value and the AP refuses it.
      {"1.1.1.1.55.1", SYNTAX_IPADDRESS, "10.1.2", "null", SNMP_STATUS_AGENT_ERROR - 3},
      {"1.1.1.1.18.1", SYNTAX_MAC, "00:11:22:33:44:55", "null", SNMP_STATUS_AGENT_ERROR - 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.value);
    // Without this the request count below would include the earlier cases.
    sim.clear();
    EXPECT_EQ(SnmpSetValue(kAp, Oid(c.suffix).c_str(), c.syntax, c.value), c.result);
    std::vector<apsnmp::Request> reqs = sim.requests(kAp);
    // Fatal on failure, because the checks below index both requests.
    ASSERT_EQ(reqs.size(), 2u);
    // The probe first: a version-1 GET of the MAC, then the SET.
    EXPECT_EQ(reqs[0].type, "GET");
    EXPECT_EQ(reqs[0].version, "v1");
    EXPECT_EQ(reqs[0].bindings, std::vector<std::string>{Oid("1.1.1.1.18.1") + "=null"});
    EXPECT_EQ(reqs[1].type, "SET");
    EXPECT_EQ(reqs[1].version, "v1");
    EXPECT_EQ(reqs[1].community, "ok");
    EXPECT_EQ(reqs[1].bindings, std::vector<std::string>{Oid(c.suffix) + "=" + c.sent});
  }
}

TEST_F(AccessTest, InvalidAddressesSendNothing) {
  SimAp sim({"--ap", kAp});
  // Preset values, so that a failed read that writes to its output shows up at the end.
  int value = 77;
  char text[16] = "keep";
  // An octet above 255, a name, an empty text, and two that begin with this AP's own address. If
  // the address were trimmed or cut at the first odd character, the last two would reach the
  // simulator.
  for (const char *bad : {"300.1.1.1", "ap.example", "", "127.0.0.2 ", "127.0.0.2;reboot"}) {
    SCOPED_TRACE(bad);
    // The capture covers only the first call, so the comparison sees exactly one message.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SnmpGetInt(bad, Oid("1.3.1.0").c_str(), SYNTAX_INTEGER, &value), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("Invalid Address or DNS Name,") + bad + "\n");
    EXPECT_EQ(SnmpGetString(bad, Oid("1.1.1.1.61.1").c_str(), SYNTAX_TEXT, text, sizeof text), -1);
    EXPECT_EQ(SnmpSetValue(bad, Oid("1.1.1.1.59.1").c_str(), SYNTAX_INTEGER, "1"), -1);
    EXPECT_EQ(SnmpSetByCode(bad, INFO_TYPE_SYS_DEVNAME, "x"), -1);
    EXPECT_EQ(ProbeDevAndSetStatus(bad), -1);
  }
  EXPECT_EQ(value, 77);
  // Looks at all the simulator logged, not just requests, so a stray probe from any of the calls
  // would fail here too.
  EXPECT_TRUE(sim.lines().empty());
}

TEST_F(AccessTest, SilentAddressGivesFourAndMarksTheRowOffline) {
  apsnmp::AddDevRow(kSilent);
  auto start = std::chrono::steady_clock::now();
  // The 4 comes from the probe that precedes every SET. The plain read and ProbeDev further down
  // report the same silence as SNMP_STATUS_TIMEOUT, so callers must not compare the two kinds of
  // result with one constant.
  EXPECT_EQ(SnmpSetValue(kSilent, Oid("1.1.1.1.59.1").c_str(), SYNTAX_INTEGER, "1"), 4);
  auto spent = std::chrono::steady_clock::now() - start;
  // Bounds the whole wait for an AP that never answers, retries included.
  EXPECT_LT(spent, std::chrono::milliseconds(1000));
  EXPECT_EQ(apsnmp::DevStatusOf(kSilent), "0");
  // Going offline must also leave both station counts at 0, or the row would show stations on an
  // unreachable AP.
  auto rows = testdb::query_rows(std::string("select Dev_Wlan_Sta_Num, Dev_Wlan_Sta_Num_sec "
                                             "from DevInfo where Dev_Ipaddress='") +
                                 kSilent + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (testdb::Row{"0", "0"}));

  int value = 5;
  EXPECT_EQ(SnmpGetInt(kSilent, Oid("1.3.1.0").c_str(), SYNTAX_INTEGER, &value),
            SNMP_STATUS_TIMEOUT);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(ProbeDev(kSilent), SNMP_STATUS_TIMEOUT);
}

TEST_F(AccessTest, ProbeMarksAnAnsweringApOnline) {
  SimAp sim({"--ap", kAp});
  apsnmp::AddDevRow(kAp);
  // Starts from offline, so the "1" read afterwards can only come from the probe.
  ASSERT_TRUE(testdb::exec(std::string("update DevInfo set Dev_Status='0' where Dev_Ipaddress='") +
                           kAp + "'"));
  EXPECT_EQ(ProbeDevAndSetStatus(kAp), 0);
  EXPECT_EQ(apsnmp::DevStatusOf(kAp), "1");
}

// The probe that also tells which AP answered: the MAC it reports, or an
// empty text when the answer holds no MAC or nothing answered.
TEST_F(AccessTest, ProbeGivesTheReportedMac) {
  SimAp sim({"--ap", kAp, "--ap", "127.0.0.3", "--wrong-type", "1.1.1.1.18.1"});
  const struct {
    const char *address;
    int status;
    std::string mac;
  } cases[] = {
      {kAp, 0, apsnmp::MacOf(kAp)},
      {"127.0.0.3", 0, ""},  // the MAC answered as an INTEGER
      {kSilent, SNMP_STATUS_TIMEOUT, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    // The old text must be gone in the failing cases, so a caller never takes a previous AP's MAC
    // for this one's. An answer without a MAC still gives status 0, since any answer proves the AP
    // is there.
    char mac[20] = "stale";
    EXPECT_EQ(ProbeDevMac(c.address, mac, sizeof mac), c.status);
    EXPECT_EQ(mac, c.mac);
  }
}

TEST_F(AccessTest, GetsConvertByTheReplyType) {
  // Longer than the 50-byte buffer below: 49 characters fit, and the last byte is the terminator.
  std::string sixty(60, 'n');
  SimAp sim({"--ap", kAp, "--wrong-type", "1.1.1.1.59.1", "--wrong-type", "1.1.1.1.56.1", "--value",
             "1.1.1.1.57.1=s:" + sixty, "--value", "1.1.1.1.12.1=x:41004243", "--omit",
             "1.1.1.1.60.1"});
  int value = 42;
  // Octet string where an integer was asked for: success, value untouched.
  EXPECT_EQ(SnmpGetInt(kAp, Oid("1.1.1.1.59.1").c_str(), SYNTAX_INTEGER, &value), 0);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(SnmpGetInt(kAp, Oid("1.3.1.0").c_str(), SYNTAX_INTEGER, &value), 0);
  EXPECT_EQ(value, 4);
  // An object the AP does not have is a failure, not a value.
  EXPECT_EQ(SnmpGetInt(kAp, Oid("1.1.1.1.60.1").c_str(), SYNTAX_INTEGER, &value),
            SNMP_STATUS_NO_SUCH_OBJECT);

  char text[50];
  EXPECT_EQ(SnmpGetString(kAp, Oid("1.1.1.1.57.1").c_str(), SYNTAX_TEXT, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), std::string(49, 'n'));
  // Old content makes the difference from SnmpGetInt visible: on a reply of the wrong type the
  // integer keeps its value, but the text is emptied. Both return 0.
  strcpy(text, "old");
  EXPECT_EQ(SnmpGetString(kAp, Oid("1.1.1.1.56.1").c_str(), SYNTAX_TEXT, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  // Copied by length: the bytes after an embedded NUL travel too.
  EXPECT_EQ(SnmpGetString(kAp, Oid("1.1.1.1.12.1").c_str(), SYNTAX_TEXT, text, sizeof text), 0);
  // The reply bytes are 41 00 42 43. The explicit length of 4 is needed because a plain C string
  // would end after the "A".
  EXPECT_EQ(std::string(text, 4), std::string("A\0BC", 4));

  // Reads go out as version 2c with no version-1 probe in front, unlike SETs.
  for (const apsnmp::Request &r : sim.requests(kAp)) {
    EXPECT_EQ(r.version, "v2c");
    EXPECT_EQ(r.community, "ok");
  }
}

TEST_F(AccessTest, ClockAndCodeHelpers) {
  SimAp sim({"--ap", kAp, "--clock", "2026-12-17 09:41:07"});
  char clock[50];
  EXPECT_EQ(GetDevTime(kAp, clock, sizeof clock), 0);
  EXPECT_STREQ(clock, "2026-12-17 09:41:07");
  // The text is month, day, hour, minute, year: 12 17 09 41 2026. It has no seconds, so the 07 the
  // clock started with becomes 00.
  EXPECT_EQ(SetDevTime(kAp, "121709412026"), 0);
  EXPECT_EQ(GetDevTime(kAp, clock, sizeof clock), 0);
  EXPECT_STREQ(clock, "2026-12-17 09:41:00");  // the AP's clock now runs from there
  EXPECT_EQ(SetDevCode27(kAp), 0);
  EXPECT_EQ(sim.sets(kAp), (std::vector<std::string>{Oid("1.1.1.1.61.1") + "=s:121709412026",
                                                     Oid("1.1.1.1.62.1") + "=i:1"}));
  sim.clear();
  // A code that cannot be set is refused with 1 before the probe, so the log stays empty.
  EXPECT_EQ(SnmpSetByCode(kAp, 92, "1"), 1);
  EXPECT_TRUE(sim.lines().empty());
  // The clock helpers turn silence into 2, where SnmpGetInt gives SNMP_STATUS_TIMEOUT and
  // SnmpSetValue gives 4.
  EXPECT_EQ(GetDevTime(kSilent, clock, sizeof clock), 2);
  EXPECT_EQ(SetDevTime(kSilent, "121709412026"), 2);
}

TEST_F(AccessTest, WrongCommunityIsNotAnswered) {
  SimAp sim({"--ap", kAp, "--community", "other-community"});
  int value = 1;
  // Requests carry the community "ok". The AP drops a mismatch without replying, so the caller
  // cannot tell it from an AP that is down.
  EXPECT_EQ(SnmpGetInt(kAp, Oid("1.3.1.0").c_str(), SYNTAX_INTEGER, &value), SNMP_STATUS_TIMEOUT);
  EXPECT_EQ(sim.lines_with("DROP 127.0.0.2 community").size(), 2u)  // request and its retry
      << testing::PrintToString(sim.lines());
}

// The AP's error-status becomes a status of the library range, whatever
// number the AP sends: never 0, -1, 1, 2 or 4.
TEST_F(AccessTest, ApErrorStatusesStayInTheLibraryRange) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    bool set;  // a SET by code (probe first), else a version-2c GET
    // The base minus the AP's number, with numbers outside the known range counted as 99. The two
    // negative cases fit a base of -200: plain subtraction would give -200 + 200 = 0, which means
    // success, and -200 + 204 = 4, which means unreachable.
    int status;
    const char *text;
  } cases[] = {
      {"refused SET",
       {"--refuse-set", "1.1.1.1.57.1:5"},
       true,
       SNMP_STATUS_AGENT_ERROR - 5,
       "AP reports: general error"},
      {"inconsistent name",
       {"--error-status", "18"},
       false,
       SNMP_STATUS_AGENT_ERROR - 18,
       "AP reports: inconsistent name"},
      {"unknown error",
       {"--error-status", "300"},
       false,
       SNMP_STATUS_AGENT_ERROR - 99,
       "AP reports: unknown error"},
      // Negative error-status values that would otherwise map onto 0 and 4.
      {"-200",
       {"--error-status", "-200"},
       false,
       SNMP_STATUS_AGENT_ERROR - 99,
       "AP reports: unknown error"},
      {"-204",
       {"--error-status", "-204"},
       false,
       SNMP_STATUS_AGENT_ERROR - 99,
       "AP reports: unknown error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--ap", kAp};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // A new simulator for each case, because its faults are fixed by the options it starts with.
    SimAp sim(args);
    int value = 77;
    int status = c.set ? SnmpSetByCode(kAp, INFO_TYPE_SYS_DEVNAME, "x")
                       : SnmpGetInt(kAp, Oid("1.3.1.0").c_str(), SYNTAX_INTEGER, &value);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(SnmpErrorMsg(status), c.text);
    EXPECT_EQ(value, 77);
    // sets() lists only what the AP accepted, so it is empty even in the first case, where a SET
    // was sent and refused.
    EXPECT_TRUE(sim.sets(kAp).empty());
  }
}

// Version-2c single reads also reach an AP by its IPv6 address; every
// version-1 request is IPv4 only.
TEST_F(AccessTest, Ipv6OnlyForVersion2cReads) {
  SimAp sim({"--ap", "::1"});
  int value = 0;
  EXPECT_EQ(SnmpGetInt("::1", Oid("1.3.1.0").c_str(), SYNTAX_INTEGER, &value), 0);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(ProbeDev("::1"), -1);
  EXPECT_EQ(SnmpSetByCode("::1", INFO_TYPE_SYS_DEVNAME, "x"), -1);
  // The one request is the read. The probe and the SET failed before sending anything.
  EXPECT_EQ(sim.requests("::1").size(), 1u);
}

// The simulated AP's notifications leave from the AP's own address and carry
// its MAC; the controller's tests receive them.
TEST_F(AccessTest, SimulatedApSendsNotificationsFromItsAddress) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(1162);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket must be bound before the sender runs, since a datagram to a port nobody holds is
  // lost.
  ASSERT_EQ(bind(fd, (struct sockaddr *)&sin, sizeof sin), 0);
  std::string out;
  ASSERT_EQ(
      devbox::run(std::string(SIMAP_PATH) + " trap --from 127.0.0.2 --to 127.0.0.1:1162 --code 81"
                                            " --mac 00:1A:2B:3C:4D:5E",
                  &out),
      0)
      << out;
  unsigned char buf[2048];
  struct sockaddr_in from = {};
  socklen_t len = sizeof from;
  struct pollfd p = {fd, POLLIN, 0};
  // Limits the wait to two seconds, so a notification that never comes fails the test instead of
  // blocking in recvfrom.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000002u);
  // The MAC as BER encodes it: tag 04, length 06, then the six bytes. Searching for this run of
  // bytes avoids parsing the whole message.
  const unsigned char mac[] = {0x04, 0x06, 0x00, 0x1A,
                               0x2B, 0x3C, 0x4D, 0x5E};  // OCTET STRING, 6 bytes
  EXPECT_NE(std::search(buf, buf + n, mac, mac + sizeof mac), buf + n);
}

TEST(SnmpStatusText, LibraryStatusesStayOutOfTheSystemCodes) {
  for (int s : std::initializer_list<int>{
           SNMP_STATUS_TIMEOUT, SNMP_STATUS_SESSION, SNMP_STATUS_SEND, SNMP_STATUS_BAD_OID,
           SNMP_STATUS_NO_SUCH_OBJECT, SNMP_STATUS_BAD_REPLY, SNMP_STATUS_LIBRARY,
           SNMP_STATUS_AGENT_ERROR - 1, SNMP_STATUS_AGENT_ERROR - 18}) {
    // Staying below -100 keeps these clear of the small results that callers test for, such as -1
    // for a bad address or 4 for a silent AP.
    EXPECT_LT(s, -100);
    EXPECT_STRNE(SnmpErrorMsg(s), "Unknown status");
  }
  EXPECT_STREQ(SnmpErrorMsg(0), "Success");
  EXPECT_STREQ(SnmpErrorMsg(4), "AP unreachable");
}

}  // namespace
