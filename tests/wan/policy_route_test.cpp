// Policy routes: the rule file from real PolicyRoute rows of the private
// MariaDB, byte for byte; the domain rules' hash:net sets (real ipset) and a
// real dnsmasq that fills them from a fake upstream server in a peer
// namespace; the load balancer's restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "policy_route.h"
#include "testdb.h"
#include "wan_support.h"

using wan::sh;

namespace {

class PolicyRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", {"PolicyRoute"}))
        << testdb::last_error();
    unlink("/var/config/wan.conf");
    unlink(DNSMASQ_CONF);
    devbox::clear_logs();
  }

  // Rows as "(Rule_Type, Rule_Context1, Rule_Context2, Rule_WanName,
  // Rule_Sticky, Rule_Timeout, Status)"; the Id is the row's place.
  static void insert_rows(const std::vector<std::string> &rows) {
    ASSERT_TRUE(testdb::exec("DELETE FROM PolicyRoute")) << testdb::last_error();
    int id = 1;
    for (const std::string &r : rows) {
      std::string v = "(" + std::to_string(id++) + ", " + r.substr(1);
      ASSERT_TRUE(testdb::exec(
          "INSERT INTO PolicyRoute (Id, Rule_Type, Rule_Context1, Rule_Context2, Rule_WanName,"
          " Rule_Sticky, Rule_Timeout, Status) VALUES " +
          v))
          << v << ": " << testdb::last_error();
    }
  }
};

}  // namespace

TEST(PolicyRouteLists, WanAndPortLists) {
  const struct {
    const char *list;
    int wan2, wan3, wan4;
    const char *wans, *ports;
  } cases[] = {
      {"1/2", 1, 1, 1, "WAN1/WAN2", "eth0/"},
      {"1/2", 0, 1, 1, "WAN1/", "eth0/"},
      {"1/2/3", 0, 1, 1, "WAN1//WAN3", "eth0//"},
      {"1/2/3/4", 0, 0, 1, "WAN1///WAN4", "eth0//eth3/eth4"},
      {"1/2/3/4", 1, 1, 1, "WAN1/WAN2/WAN3/WAN4", "eth0///"},
      {"//1//4/", 0, 0, 0, "WAN1/", "eth0/eth4"},  // empty pieces are skipped
      {"", 1, 1, 1, "", ""},
      {"9/1", 1, 1, 1, "WAN9/WAN1", "eth0"},  // nothing written yet: no separator
  };
  for (const auto &c : cases) {
    char out[100];
    build_wan_list(c.list, c.wan2, c.wan3, c.wan4, out, sizeof out);
    EXPECT_STREQ(out, c.wans) << c.list;
    build_port_list(c.list, c.wan2, c.wan3, c.wan4, out, sizeof out);
    EXPECT_STREQ(out, c.ports) << c.list;
  }
  // At most 99 characters, and no piece cut in the middle.
  std::string many;
  for (int i = 0; i < 40; i++) many += "1/";
  char out[100];
  build_wan_list(many.c_str(), 1, 1, 1, out, sizeof out);
  std::string text = out;
  EXPECT_LE(text.size(), 99u);
  EXPECT_GE(text.size(), 90u);
  for (size_t at = 0; at < text.size(); at += 5) EXPECT_EQ(text.substr(at, 4), "WAN1") << text;
}

TEST(PolicyRouteLists, AddressRangesCountInNumericOrder) {
  const struct {
    const char *first, *last;
    int32_t count;
  } cases[] = {
      {"192.168.1.10", "192.168.1.20", 11},
      {"192.168.1.10", "192.168.1.10", 1},
      {"10.0.0.250", "10.0.1.5", 12},  // across an octet
      {"0.0.0.0", "0.0.1.0", 257},
  };
  for (const auto &c : cases) EXPECT_EQ(ip_range_count(c.first, c.last), c.count) << c.first;
  EXPECT_EQ(ip_to_uint("192.168.1.10"), 0xC0A8010Au);
  EXPECT_EQ(ip_to_uint("192.168.1.300"), 0xFFFFFFFFu);
}

TEST_F(PolicyRouteTest, RuleFileFromTheTableRows) {
  const struct {
    const char *what;
    const char *wan_conf;
    std::vector<std::string> rows;
    const char *file;
  } cases[] = {
      {"no rows", "", {}, "\n"},
      {"none in force", "", {"(2, 'x', '', '1', '0', '600', 0)"}, "\n"},
      {"range, WAN 2 active",
       "WAN2_CONN_TYPE=1\n",
       {"(0, '192.168.1.10', '192.168.1.20', '1/2', '0', '600', 1)"},
       "\nPOCLIY_ROUTE_RULE_0=0,192.168.1.10/11,WAN1/WAN2,0,600\n"},
      {"bridged WANs leave their separators",
       "WAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=1\nWAN4_CONN_TYPE=0\n",
       {"(1, '192.168.1.10', '192.168.1.10', '1/2', '1', '30', 1)",
        "(2, 'tcp:443', '', '1/2/3', '0', '600', 1)", "(3, '1/2/3/4', '', '4', '0', '600', 1)"},
       "\nPOCLIY_ROUTE_RULE_0=1,192.168.1.10/1,WAN1/,1,30\n"
       "POCLIY_ROUTE_RULE_1=2,tcp:443,WAN1//WAN3,0,600\n"
       "POCLIY_ROUTE_RULE_2=3,eth0///eth4,WAN4,0,600\n"},
      {"LAN ports of bridged WANs 2 and 3",
       "WAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=3\nWAN4_CONN_TYPE=1\n",
       {"(3, '1/2/3/4', '', '1', '0', '600', 1)"},
       "\nPOCLIY_ROUTE_RULE_0=3,eth0//eth3/eth4,WAN1,0,600\n"},
      {"numbers: taken by every row in force, lines only for known types",
       "",
       {"(-1, 'x', '', '1', '0', '600', 1)", "(0, '1.1.1.1', '1.1.1.2', '1', '0', '600', 0)",
        "(5, 'sel', '', '1', '0', '600', 1)", "(7, 'x', '', '1', '0', '600', 1)"},
       "\nPOCLIY_ROUTE_RULE_1=5,sel,WAN1,0,600\n"},
      {"values that fail keep their number",
       "",
       {"(0, '192.168.1.20', '192.168.1.10', '1', '0', '600', 1)",  // reversed range
        "(1, '192.168.1.1', '192.168.1.x', '1', '0', '600', 1)",
        "(2, 'a;reboot', '', '1', '0', '600', 1)", "(2, 'a b', '', '1', '0', '600', 1)",
        "(2, '$(reboot)', '', '1', '0', '600', 1)", "(2, '`reboot`', '', '1', '0', '600', 1)",
        "(2, 'a,b', '', '1', '0', '600', 1)", "(2, 'a\"b', '', '1', '0', '600', 1)",
        "(2, 'a|b', '', '1', '0', '600', 1)", "(2, 'a&b', '', '1', '0', '600', 1)",
        "(2, 'a<b', '', '1', '0', '600', 1)", "(2, 'a\\\\b', '', '1', '0', '600', 1)",
        "(2, 'a\\nb', '', '1', '0', '600', 1)", "(2, 'ok', '', '1,2', '0', '600', 1)",
        "(2, 'ok', '', '1', '1;x', '600', 1)", "(2, 'ok', '', '1', '0', '', 1)",
        "(3, '1/x', '', '1', '0', '600', 1)", "(4, 'a b.example', '', '1', '0', '600', 1)",
        "(5, 'good', '', '1', '0', '600', 1)"},
       "\nPOCLIY_ROUTE_RULE_18=5,good,WAN1,0,600\n"},
  };
  for (const auto &c : cases) {
    wan::write_config("wan.conf", c.wan_conf);
    insert_rows(c.rows);
    write_policy_routes();
    EXPECT_EQ(devbox::read_file(POLICY_ROUTE_FILE), c.file) << c.what;
  }
  // None of these rules is a domain rule: dnsmasq and its file stay as they are.
  EXPECT_TRUE(devbox::shell_lines_starting("ipset").empty());
  EXPECT_TRUE(devbox::shell_lines_starting("killall -9 dnsmasq").empty());
  EXPECT_EQ(access(DNSMASQ_CONF, F_OK), -1);
}

// The load balancer reads the rule file as shell assignments and splits the
// rules at their commas. A selector that means something to a shell would
// break the whole file (every rule lost) or be expanded as a pattern, so it
// is refused and keeps its number; every other rule reads back as written.
TEST_F(PolicyRouteTest, SelectorsReadBackByAShellAsWritten) {
  const std::vector<std::string> refused = {"a(b)", "a)",  "a*",  "a?b", "[ab]", "a]",
                                            "~",    "a!b", "a#b", "{a}", "a}",   "a\\tb"};
  std::vector<std::string> rows = {"(2, 'tcp:443', '', '1', '0', '600', 1)"};
  for (const std::string &sel : refused)
    rows.push_back("(2, '" + sel + "', '', '1', '0', '600', 1)");
  rows.push_back("(2, 'a=b%c', '', '1', '0', '600', 1)");
  rows.push_back("(2, '10.0.0.0/24', '', '1', '0', '600', 1)");
  insert_rows(rows);
  write_policy_routes();
  const std::string last = std::to_string(rows.size() - 1), mid = std::to_string(rows.size() - 2);

  EXPECT_EQ(devbox::read_file(POLICY_ROUTE_FILE),
            "\nPOCLIY_ROUTE_RULE_0=2,tcp:443,WAN1,0,600\n"
            "POCLIY_ROUTE_RULE_" +
                mid +
                "=2,a=b%c,WAN1,0,600\n"
                "POCLIY_ROUTE_RULE_" +
                last + "=2,10.0.0.0/24,WAN1,0,600\n");
  // Read as a shell script would, in a directory where patterns match.
  std::string out;
  EXPECT_EQ(devbox::run("mkdir -p /var/globdir && cd /var/globdir && touch ab a1 '{a}' &&"
                        " . " POLICY_ROUTE_FILE " && for n in $(seq 0 " +
                            last +
                            "); do"
                            " eval v=\\$POCLIY_ROUTE_RULE_$n; [ -n \"$v\" ] || continue;"
                            " IFS=,; set -- $v; unset IFS; echo $n $2; done",
                        &out),
            0);
  EXPECT_EQ(out, "0 tcp:443\n" + mid + " a=b%c\n" + last + " 10.0.0.0/24\n");
}

TEST_F(PolicyRouteTest, DomainRulesMakeSetsAndDnsmasqLinesAndASetInUseIsEmptied) {
  // url_ipset_0 exists from an earlier run, holds an old domain's address
  // and is used by a rule: it cannot be destroyed, it must be emptied.
  sh("ipset create url_ipset_0 hash:net && ipset add url_ipset_0 198.51.100.9 &&"
     " iptables -t mangle -A PREROUTING -m set --match-set url_ipset_0 dst -j MARK --set-mark 1");
  insert_rows({"(4, 'a.example.com', '', '1', '0', '600', 1)",
               "(4, 'b.example.com', '', '1/2', '1', '60', 1)",
               "(4, 'bad;name', '', '1', '0', '600', 1)"});
  write_policy_routes();

  EXPECT_EQ(devbox::read_file(POLICY_ROUTE_FILE),
            "\nPOCLIY_ROUTE_RULE_0=4,a.example.com,WAN1,0,600\n"
            "POCLIY_ROUTE_RULE_1=4,b.example.com,WAN1/WAN2,1,60\n");
  EXPECT_EQ(devbox::read_file(DNSMASQ_CONF),
            "ipset=/download.example.net/xunlei\n"
            "ipset=/a.example.com/url_ipset_0\n"
            "ipset=/b.example.com/url_ipset_1\n");
  for (const char *set : {"url_ipset_0", "url_ipset_1"}) {
    std::string out;
    ASSERT_EQ(devbox::run(std::string("ipset list ") + set, &out), 0) << set;
    EXPECT_NE(out.find("Type: hash:net"), std::string::npos) << out;
    EXPECT_NE(out.find("Members:\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("198.51.100.9"), std::string::npos) << out;
  }
  EXPECT_EQ(devbox::run("ipset list url_ipset_2"), 1);
  EXPECT_EQ(devbox::iptables_rules("mangle", "PREROUTING").size(), 1u);
  // Killed and started once.
  EXPECT_EQ(devbox::shell_lines_starting("killall -9 dnsmasq").size(), 1u);
  std::vector<std::string> starts;
  for (const std::string &c : devbox::calls())
    if (c.rfind("dnsmasq", 0) == 0) starts.push_back(c);
  EXPECT_EQ(starts, (std::vector<std::string>{"dnsmasq -D -u root"}));
}

namespace {

const char kUpstream[] = "10.9.0.2";
const char kAnswer[] = "203.0.113.7";

// A DNS query for `name`, type A.
std::string dns_query(const std::string &name, uint16_t id) {
  std::string q = {char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += char(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// The fake upstream: in the peer namespace host3, answers every A question
// with kAnswer and every other question with no answer.
pid_t start_fake_upstream() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int ns = open("/run/netns/host3", O_RDONLY);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(1);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, kUpstream, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
  for (;;) {
    char buf[512];
    sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 17) continue;
    std::string q(buf, n);
    size_t end = 12;
    while (end < q.size() && q[end]) end += 1 + static_cast<unsigned char>(q[end]);
    if (end + 5 > q.size()) continue;
    bool type_a = q[end + 1] == 0 && q[end + 2] == 1;
    std::string r = q.substr(0, end + 5);
    r[2] = char(0x81);
    r[3] = char(0x80);
    r[6] = 0;
    r[7] = type_a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (type_a) {
      r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
      in_addr ans;
      inet_pton(AF_INET, kAnswer, &ans);
      r += std::string(reinterpret_cast<char *>(&ans), 4);
    }
    sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
  }
}

// Asks the gateway's DNS server (127.0.0.1) for `name`; true when an answer
// came back in time.
bool ask_gateway_dns(const std::string &name) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv = {3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string q = dns_query(name, 0x1234);
  sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  char buf[512];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  close(s);
  return n > 12 && buf[7] >= 1;
}

}  // namespace

TEST_F(PolicyRouteTest, RealDnsmasqFillsTheDomainsSet) {
  ASSERT_TRUE(devbox::use_real("dnsmasq"));
  sh("ip addr add 10.9.0.1/24 dev eth3 && ip -n host3 addr add 10.9.0.2/24 dev peer3");
  ASSERT_TRUE(
      devbox::write_file("/etc/resolv.conf", std::string("nameserver ") + kUpstream + "\n"));
  pid_t upstream = start_fake_upstream();
  ASSERT_GT(upstream, 0);

  insert_rows({"(4, 'www.example.org', '', '1', '0', '600', 1)"});
  // Twice: the second run restarts the dnsmasq of the first, which must be
  // gone before the new one binds its port.
  for (int round = 0; round < 2; round++) {
    sh("ipset flush url_ipset_0 2>/dev/null || true");
    write_policy_routes();
    // Each question waits up to 3 s for its answer.
    ASSERT_TRUE(devbox::wait_until([] { return ask_gateway_dns("www.example.org"); }, 60000, 100))
        << "round " << round;
    std::string out;
    devbox::run("ipset list url_ipset_0", &out);
    EXPECT_NE(out.find(std::string(kAnswer) + "\n"), std::string::npos) << out;
  }
  // A name of no rule stays out of the set.
  ASSERT_TRUE(ask_gateway_dns("other.example.net"));
  std::string out;
  devbox::run("ipset list url_ipset_0 | grep -c '^203'", &out);
  EXPECT_EQ(out, "1\n");

  kill(upstream, SIGKILL);
  waitpid(upstream, nullptr, 0);
  devbox::run("killall -9 dnsmasq");
}

TEST_F(PolicyRouteTest, PolicyrouteCommandRestartsTheLoadBalancer) {
  ASSERT_TRUE(devbox::add_settings("MWAN3_RESTART_PAUSE_MS=\"0\"\n"));
  insert_rows({"(2, 'sel', '', '1', '0', '600', 1)"});
  wan::netorchd("policyroute");
  EXPECT_EQ(devbox::read_file(POLICY_ROUTE_FILE), "\nPOCLIY_ROUTE_RULE_0=2,sel,WAN1,0,600\n");
  EXPECT_EQ(
      devbox::shell_lines(),
      (std::vector<std::string>{"killall uplink_check.sh", "mwan3 stop", "mwan3 prepare_config",
                                "mwan3 start", "/usr/sbin/uplink_check.sh >/dev/null &"}));
  ASSERT_TRUE(devbox::wait_for_call("uplink_check.sh"));
  EXPECT_EQ(devbox::calls(), (std::vector<std::string>{"mwan3 stop", "mwan3 prepare_config",
                                                       "mwan3 start", "uplink_check.sh"}));
}
