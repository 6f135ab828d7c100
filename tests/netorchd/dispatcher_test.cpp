// The command dispatcher: start-up lines, word lookup and argument counts
// (the real program and a table of recording actions), the per-WAN loop and
// the whitelist DROP rules on real iptables, and the one level at which the
// feature files log what they leave out, in the device sandbox.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "dispatcher.h"
#include "firewall.h"
#include "port_forward.h"
#include "qos.h"

namespace {

const char kBanner[] = "netorchd  0.1  Starting.\n";
const char kUsage[] = "Usage:[-d debug ] | [init ] [lan] [wan] \n";

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    unlink("/var/config/wan.conf");
    for (int n = 1; n <= 4; n++) unlink(("/var/wan" + std::to_string(n) + "_name").c_str());
    devbox::clear_logs();
  }
};

struct Ran {
  std::string word;
  std::vector<std::string> args;
  int cloud;
};
std::vector<Ran> g_ran;

void record(CommandContext &ctx) {
  Ran r{ctx.argv[1], {}, ctx.cloud};
  for (int i = 2; i < ctx.argc; i++) r.args.push_back(ctx.argv[i]);
  g_ran.push_back(r);
}

std::vector<std::pair<std::string, int>> g_visited;
void visit(const char *ifname, int n) { g_visited.emplace_back(ifname, n); }

// Rows as a feature adds them: its own action, or one of the shapes.
const Command kTestTable[] = {
    {"portfw", 0, per_wan_action<visit>},
    {"wan", 0, record},
    {"wanid", 1, record},
    {"connect", 5, record},
    {nullptr, 0, nullptr},
};

// Runs the dispatcher in this process on the test table; returns stdout.
std::string dispatch(std::vector<std::string> args, int *status) {
  std::vector<char *> argv;
  std::string name = "netorchd";
  argv.push_back(&name[0]);
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  g_ran.clear();
  testing::internal::CaptureStdout();
  *status = run_netorchd(static_cast<int>(argv.size() - 1), argv.data(), kTestTable);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(DispatcherTest, ProgramRunsNothingWithoutABuiltCommand) {
  // No word, words no build knows, words in the wrong case, and commands
  // whose values are missing. (Which features a build holds changes as they
  // land, so no built word is listed here.)
  const struct {
    const char *args;
    std::string output;
  } cases[] = {
      {"", std::string(kBanner) + kUsage},
      {"nosuchword", kBanner},
      {"WAN", kBanner},
      {"Init", kBanner},
      {"-d", kBanner},
      {"wanid", kBanner},
      {"connect", kBanner},
      {"connect dhcp eth1", kBanner},
      {"'firewall;reboot'", kBanner},
      {"' firewall'", kBanner},
  };
  for (const auto &c : cases) {
    std::string out;
    int status = devbox::run(std::string(NETORCHD_BIN) + " " + c.args, &out);
    EXPECT_EQ(out, c.output) << c.args;
    EXPECT_EQ(status, 1) << c.args;
  }
  EXPECT_TRUE(devbox::shell_lines().empty());
  EXPECT_TRUE(devbox::calls().empty());
}

TEST_F(DispatcherTest, WordsAndArgumentCounts) {
  const struct {
    std::vector<std::string> args;
    bool runs;
  } cases[] = {
      {{}, false},
      {{"wan"}, true},
      {{"wan", "extra", "words"}, true},  // arguments past the needed ones are ignored
      {{"WAN"}, false},
      {{"wan "}, false},
      {{"wa"}, false},
      {{"wanid"}, false},
      {{"wanid", "3"}, true},
      {{"connect", "dhcp", "eth1", "1.2.3.4", "255.255.255.0"}, false},
      {{"connect", "dhcp", "eth1", "1.2.3.4", "255.255.255.0", "1.2.3.1"}, true},
      {{"unknown", "wan"}, false},
  };
  for (const auto &c : cases) {
    int status = -1;
    std::string out = dispatch(c.args, &status);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + "/" + std::to_string(c.args.size());
    EXPECT_EQ(out, c.args.empty() ? std::string(kBanner) + kUsage : std::string(kBanner)) << what;
    EXPECT_EQ(status, c.runs ? 0 : 1) << what;
    ASSERT_EQ(g_ran.size(), c.runs ? 1u : 0u) << what;
    if (c.runs) {
      EXPECT_EQ(g_ran[0].word, c.args[0]);
      EXPECT_EQ(g_ran[0].args, std::vector<std::string>(c.args.begin() + 1, c.args.end()));
    }
  }
}

TEST_F(DispatcherTest, CloudSettingReachesTheAction) {
  const struct {
    const char *conf;  // nullptr: no wan.conf
    int cloud;
  } cases[] = {
      {nullptr, 0},
      {"CLOUD_ENABLE=\"1\"\n", 1},
      {"CLOUD_ENABLE=1\n", 1},
      {"CLOUD_ENABLE=\"0\"\n", 0},
      {"CLOUD_ENABLE=\"2\"\n", 0},
      {"CLOUD_ENABLE=\"11\"\n", 0},
      {"OTHER=1\n", 0},
  };
  for (const auto &c : cases) {
    unlink("/var/config/wan.conf");
    if (c.conf) {
      ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", c.conf));
    }
    int status = -1;
    dispatch({"wan"}, &status);
    ASSERT_EQ(g_ran.size(), 1u);
    EXPECT_EQ(g_ran[0].cloud, c.cloud) << (c.conf ? c.conf : "(no file)");
  }
}

TEST_F(DispatcherTest, PerWanLoopVisitsWansThatAreUpInOrder) {
  ASSERT_TRUE(devbox::write_file("/var/wan4_name", "WAN4_TYPE=1\nWAN4_IFNAME=eth2\n"));
  ASSERT_TRUE(devbox::write_file("/var/wan2_name", "WAN2_TYPE=2\nWAN2_IFNAME=ppp0\n"));
  ASSERT_TRUE(devbox::write_file("/var/wan3_name", "WAN3_TYPE=0\n"));              // no interface
  ASSERT_TRUE(devbox::write_file("/var/wan1_name", "WAN1_IFNAME=eth1;reboot\n"));  // not a name
  g_visited.clear();
  EXPECT_EQ(for_each_wan_up(visit), 2);
  EXPECT_EQ(g_visited, (std::vector<std::pair<std::string, int>>{{"ppp0", 2}, {"eth2", 4}}));

  // The same loop behind a command word.
  g_visited.clear();
  int status = -1;
  dispatch({"portfw"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_visited, (std::vector<std::pair<std::string, int>>{{"ppp0", 2}, {"eth2", 4}}));
  EXPECT_TRUE(devbox::shell_lines().empty());
}

TEST_F(DispatcherTest, WhitelistLeavesOneDropRulePerWanThatIsUp) {
  ASSERT_TRUE(devbox::write_file("/var/wan1_name", "WAN1_IFNAME=eth1\n"));
  ASSERT_TRUE(devbox::write_file("/var/wan3_name", "WAN3_IFNAME=eth3\n"));
  apply_whitelist_drop_rules(1);
  apply_whitelist_drop_rules(1);
  EXPECT_EQ(devbox::iptables_rules("mangle", "FORWARD"),
            (std::vector<std::string>{"-A FORWARD -o eth1 -j DROP", "-A FORWARD -o eth3 -j DROP"}));
  apply_whitelist_drop_rules(0);
  EXPECT_TRUE(devbox::iptables_rules("mangle", "FORWARD").empty());

  EXPECT_EQ(devbox::shell_lines(), (std::vector<std::string>{
                                       "iptables -D FORWARD -t  mangle -o eth1 -j DROP",
                                       "iptables -A FORWARD -t  mangle -o eth1 -j DROP",
                                       "iptables -D FORWARD -t  mangle -o eth3 -j DROP",
                                       "iptables -A FORWARD -t  mangle -o eth3 -j DROP",
                                       "iptables -D FORWARD -t  mangle -o eth1 -j DROP",
                                       "iptables -A FORWARD -t  mangle -o eth1 -j DROP",
                                       "iptables -D FORWARD -t  mangle -o eth3 -j DROP",
                                       "iptables -A FORWARD -t  mangle -o eth3 -j DROP",
                                       "iptables -D FORWARD -t  mangle -o eth1 -j DROP",
                                       "iptables -D FORWARD -t  mangle -o eth3 -j DROP",
                                   }));
}

// Whatever feature refuses a value, the line printed is the line logged, at
// LOG_WARNING (<12>), and nothing is run for it.
TEST_F(DispatcherTest, LeftOutValuesAreLoggedAtOneLevel) {
  const struct {
    const char *name;
    void (*run)();
    const char *line;
  } kCases[] = {
      {"firewall", [] { apply_wan_firewall("eth1;x", 1); },
       "WAN 1: interface name is not valid; no firewall for it"},
      {"shaping", [] { apply_qos("eth1 x", 2); },
       "shaping: WAN 2 interface name is not valid; not shaped"},
      {"dmz", [] { apply_dmz(3, "10.0.0.1", "eth3/x"); },
       "WAN 3: interface name is not valid; its rule is left out"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    devbox::clear_logs();
    testing::internal::CaptureStdout();
    c.run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
    std::vector<std::string> logged = devbox::syslog_lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].substr(0, 4), "<12>");
    EXPECT_EQ(logged[0].substr(logged[0].find(": ") + 2), c.line);
    EXPECT_TRUE(devbox::shell_lines().empty());
  }
}
