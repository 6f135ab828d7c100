// The batch runner's model of the rules in place: what a line and a listed
// rule say, when two rules certainly differ, how a listing of several
// tables is read, and how lines move the rules on.
#include "rule_forms.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace cmd_runner_parts;

// What "iptables -S" lists for the filter table with chains pf and other,
// then for the nat table, each with the rules given ("-A ..." lines).
ChainRules listing(const std::vector<std::string> &filter,
                   const std::vector<std::string> &nat = {}) {
  std::string listed = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-N other\n-N pf\n";
  for (const std::string &r : filter) listed += r + "\n";
  listed += "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n";
  for (const std::string &r : nat) listed += r + "\n";
  ChainRules rules;
  EXPECT_TRUE(listed_rules(listed, {0, 1}, &rules)) << listed;
  return rules;
}

// The form of one saved rule of chain pf.
RuleForm saved_rule(const std::string &rule) { return listing({rule}).at("filter pf").at(0); }

TEST(RuleForms, ReadWhatALineSaysOfItsRule) {
  const struct {
    const char *line;
    const char *chain;
    const char *in, *out;
    int protocol;
    const char *target;
    bool go, own, readable;
    const char *words;
  } cases[] = {
      {"-A pf -i eth1 -j ACCEPT", "pf", "eth1", "", 0, "ACCEPT", false, true, true,
       "-i eth1 -j ACCEPT"},
      // iptables' own long spellings read as the short ones.
      {"-A pf --in-interface eth1 --protocol tcp --source 10.0.0.1 --jump ACCEPT", "pf", "eth1", "",
       6, "ACCEPT", false, true, true,
       "--in-interface eth1 --protocol tcp --source 10.0.0.1 --jump ACCEPT"},
      {"-A pf --out-interface eth2 --goto other", "pf", "", "eth2", 0, "other", true, false, true,
       "--out-interface eth2 --goto other"},
      {"-I pf 2 -o eth2 -j DROP", "pf", "", "eth2", 0, "DROP", false, true, true,
       "-o eth2 -j DROP"},
      {"-E pf pf2", "pf", "", "", 0, "", false, false, true, "pf2"},
      {"-A pf -m comment --comment x -j ACCEPT", "pf", "", "", 0, "ACCEPT", false, false, true,
       "-m comment --comment x -j ACCEPT"},
      // Words iptables reads otherwise than this model would, and lines
      // that make more than one rule.
      {"-A pf --out eth2 -j DROP", "pf", "", "", 0, "DROP", false, false, false, nullptr},
      {"-A pf -o eth2 --jump=DROP", "pf", "", "eth2", 0, "", false, false, false, nullptr},
      {"-A pf -o eth2 -jDROP", "pf", "", "eth2", 0, "", false, false, false, nullptr},
      {"-A pf -o eth2 -- -j DROP", "pf", "", "eth2", 0, "DROP", false, false, false, nullptr},
      {"-A pf -s 10.0.0.1,10.0.0.2 -j DROP", "pf", "", "", 0, "DROP", false, true, false, nullptr},
      {"-A pf -d gateway.lan -j DROP", "pf", "", "", 0, "DROP", false, true, false, nullptr},
      {"-A pf -d 010.0.0.1 -j DROP", "pf", "", "", 0, "DROP", false, true, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    RuleForm f = rule_form(c.line);
    EXPECT_EQ(f.chain, c.chain);
    EXPECT_EQ(f.in, c.in);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.protocol, c.protocol);
    EXPECT_EQ(f.target, c.target);
    EXPECT_EQ(f.go, c.go);
    EXPECT_EQ(f.own, c.own);
    EXPECT_EQ(f.readable, c.readable);
    if (c.words) {
      EXPECT_EQ(f.words, c.words);
    }
    EXPECT_FALSE(f.exact);
  }
}

// A line in its caller's spelling against a rule as iptables-save shows it.
TEST(RuleForms, DifferCertainlyOnlyWhereTheWordsTell) {
  const struct {
    const char *line;
    const char *saved;
    bool differ;
  } cases[] = {
      {"-D pf -s 10.0.0.1 -j DROP", "-A pf -s 10.0.0.1/32 -j DROP", false},
      {"-D pf -s 10.0.0.1 -j DROP", "-A pf -s 10.0.0.2/32 -j DROP", true},
      {"-D pf -s 10.0.0.9/24 -j DROP", "-A pf -s 10.0.0.0/24 -j DROP", false},
      {"-D pf -s 10.0.0.0/255.255.255.0 -j DROP", "-A pf -s 10.0.0.0/24 -j DROP", false},
      {"-D pf -s 10.0.0.0/24 -j DROP", "-A pf -s 10.0.0.0/25 -j DROP", true},
      {"-D pf ! -s 10.0.0.1 -j DROP", "-A pf -s 10.0.0.1/32 -j DROP", true},
      {"-D pf -s 0.0.0.0/0 -j DROP", "-A pf -j DROP", false},
      {"-D pf -j DROP", "-A pf -d 10.0.0.1/32 -j DROP", true},
      {"-D pf -p tcp --dport 80 -j DROP", "-A pf -p tcp -m tcp --dport 80 -j DROP", false},
      {"-D pf -p tcp --dport 80 -j DROP", "-A pf -p tcp -m tcp --dport 81 -j DROP", true},
      {"-D pf -p tcp --dport 80:80 -j DROP", "-A pf -p tcp -m tcp --dport 80 -j DROP", false},
      {"-D pf -p tcp --dport 0:65535 -j DROP", "-A pf -p tcp -m tcp -j DROP", false},
      {"-D pf -p tcp -j DROP", "-A pf -p tcp -m tcp --dport 80 -j DROP", true},
      // Ports iptables reads otherwise than they look (hex, a service
      // name), and a form with words not read, whose missing port says
      // nothing.
      {"-D pf -p tcp --dport 0x50 -j DROP", "-A pf -p tcp -m tcp --dport 81 -j DROP", false},
      {"-D pf -p tcp --dport http -j DROP", "-A pf -p tcp -m tcp --dport 81 -j DROP", false},
      {"-D pf -p tcp -j LOG", "-A pf -p tcp -m tcp --dport 80 -j LOG", false},
      // Ports that another match takes for its own.
      {"-D pf -p tcp -m multiport --dport 80 -j DROP",
       "-A pf -p tcp -m multiport --dports 80 -j DROP", false},
      {"-D pf -m state --state NEW -j ACCEPT", "-A pf -m state --state ESTABLISHED -j ACCEPT",
       false},
      {"-D pf -i eth1 -j ACCEPT", "-A pf -i eth2 -j ACCEPT", true},
      {"-D pf -i eth1 -j ACCEPT", "-A pf -i eth+ -j ACCEPT", false},
      {"-D pf --jump other", "-A pf -g other", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.saved);
    RuleForm line = rule_form(c.line), saved = saved_rule(c.saved);
    EXPECT_TRUE(saved.exact);
    EXPECT_EQ(certainly_differ(line, saved), c.differ);
    EXPECT_EQ(certainly_differ(saved, line), c.differ);
  }
}

// Listings of several tables follow one another with no word between them:
// each starts with its built-in chains' policies, in the order of their
// hooks, and a listing that cannot be split so is not taken.
TEST(RuleForms, AListingOfSeveralTablesIsSplitAtTheirPolicies) {
  const struct {
    const char *name;
    std::vector<int> tables;
    const char *listed;
    bool read;
    const char *key;  // a chain of the second table, or of the first when alone
    size_t rules;
  } cases[] = {
      {"filter, then nat",
       {0, 1},
       "-P INPUT ACCEPT\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n-N pf\n-A pf -j DROP\n"
       "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n"
       "-A POSTROUTING -o eth1 -j MASQUERADE\n",
       true,
       "nat POSTROUTING",
       1},
      {"a table with policies only, then another",
       {1, 2},
       "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n"
       "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
       "-P POSTROUTING ACCEPT\n-A FORWARD -o eth1 -j DROP\n",
       true,
       "mangle FORWARD",
       1},
      {"raw's last policy before security's first",
       {3, 4},
       "-P PREROUTING ACCEPT\n-P OUTPUT ACCEPT\n-P INPUT ACCEPT\n-P FORWARD ACCEPT\n"
       "-P OUTPUT ACCEPT\n-A INPUT -j ACCEPT\n",
       true,
       "security INPUT",
       1},
      {"a quoted rule keeps its spaces",
       {0},
       "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
       "-A INPUT -m comment --comment \"a  b\" -j ACCEPT\n",
       true,
       "filter INPUT",
       1},
      {"one table fewer than asked",
       {0, 1},
       "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-N pf\n",
       false,
       "",
       0},
      {"one table more than asked",
       {0},
       "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P INPUT ACCEPT\n",
       false,
       "",
       0},
      {"a line of another kind",
       {0},
       "-P INPUT ACCEPT\nChain INPUT (policy ACCEPT)\n",
       false,
       "",
       0},
      {"a warning between listings",
       {0, 1},
       "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n# Warning: another backend's tables "
       "present\n"
       "-P PREROUTING ACCEPT\n-A PREROUTING -j ACCEPT\n",
       true,
       "nat PREROUTING",
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChainRules rules;
    ASSERT_EQ(listed_rules(c.listed, c.tables, &rules), c.read);
    if (!c.read) continue;
    ASSERT_EQ(rules.count(c.key), 1u);
    EXPECT_EQ(rules.at(c.key).size(), c.rules);
    for (const RuleForm &r : rules.at(c.key)) EXPECT_TRUE(r.exact);
  }
  ChainRules quoted;
  ASSERT_TRUE(listed_rules(cases[3].listed, {0}, &quoted));
  EXPECT_EQ(quoted.at("filter INPUT").at(0).words, "-m comment --comment \"a  b\" -j ACCEPT");
}

// A line that could not have gone in on the rules leaves them as they were.
TEST(RuleForms, LinesThatCouldNotHaveGoneInMoveNothing) {
  const struct {
    const char *line;
    bool goes_in;
  } cases[] = {
      {"-D pf -i eth2 -j ACCEPT", false},  // no rule it could take
      {"-D pf -i eth1 -j ACCEPT", true},
      {"-D pf 2", false},
      {"-R pf 2 -j DROP", false},
      {"-I pf 3 -j DROP", false},
      {"-I pf 2 -j DROP", true},
      {"-A nochain -j DROP", false},
      {"-A INPUT -j DROP", true},
      {"-N pf", false},
      {"-X nochain", false},
      {"-E pf other", false},  // the new name is taken
      {"-E nochain fresh", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const ChainRules before = listing({"-A pf -i eth1 -j ACCEPT"});
    ChainRules rules = before;
    EXPECT_EQ(apply_line(&rules, 0, c.line), c.goes_in);
    if (!c.goes_in) {
      EXPECT_EQ(rules.size(), before.size());
      EXPECT_EQ(rules.at("filter pf").size(), 1u);
    }
  }
}

}  // namespace
