// The extension through the real iptables, inside the device sandbox's own
// network namespace. This kernel has no PORTALREDIR target, so a rule can be
// parsed and printed but not added.
#include <gtest/gtest.h>

#include <string>

#include "devbox.h"

namespace {

// Ends without a trailing space, so a caller can append either " -t mangle ..." or "-restore ..."
// to name the sibling program. The extension's own directory comes first in the search path; the
// system one supplies the rest, such as the tcp match.
const std::string kIptables =
    "XTABLES_LIBDIR=" PORTALREDIR_XTABLES_DIR ":" PORTALREDIR_SYSTEM_XTABLES_DIR " iptables";

class Iptables : public ::testing::Test {
 protected:
  void SetUp() override { DEVBOX_REQUIRED(); }
  // args must begin with a space, or its first word would fuse with the program name. Standard
  // error is merged into out because iptables reports its failures there.
  int run(const std::string &args, std::string *out) {
    return devbox::run(kIptables + args + " 2>&1", out);
  }
};

TEST_F(Iptables, HelpOfTheTarget) {
  std::string out;
  ASSERT_EQ(run(" -j PORTALREDIR --help", &out), 0) << out;
  // Searched as one string, so the order, spacing and line breaks of the options are all pinned.
  EXPECT_NE(out.find("PORTALREDIR target options\n"
                     "  --server-url value           <portal.example.com>\n"
                     "  --gw_ip      value           <>\n"
                     "  --gw_id      value           <> 20\n"
                     "  --port       value           <>\n"
                     "  --s-port     value           <>\n"
                     "  --path       value           </> 20\n"),
            std::string::npos)
      << out;
}

TEST_F(Iptables, VerboseAddPrintsTheRuleThenFails) {
  // Each case pins how option values are stored: --port -1 wraps to 4294967295 as an unsigned
  // 32-bit number, the unparsable second --s-port leaves 8080 in place, a repeated --gw_id
  // replaces the longer first one entirely, and a URL of 120 characters is cut to 99.
  struct Case {
    const char *name;
    std::string options;
    std::string printed;
  } cases[] = {
      {"no options", "", "PORTALREDIR url: ip: path: id: dpt:0 s-pt:0"},
      {"all options",
       " --server-url portal.example.net --gw_ip 192.168.1.1 --gw_id GW01 --port 2060"
       " --s-port 8080 --path /wifi/",
       "PORTALREDIR url:portal.example.net ip:192.168.1.1 path:/wifi/ id:GW01 dpt:2060 "
       "s-pt:8080"},
      {"port -1", " --port -1", "dpt:4294967295 s-pt:0"},
      {"bad number", " --s-port 8080 --s-port abc", "s-pt:8080"},
      {"gw_id twice", " --gw_id " + std::string(70, 'x') + " --gw_id b", "id:b dpt:0"},
      {"120-character url", " --server-url " + std::string(120, 'u'),
       "url:" + std::string(99, 'u') + " ip:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // With -v the parsed rule is printed even though the kernel then refuses it, which makes the
    // stored values visible here.
    int rc = run(" -v -t mangle -A PREROUTING -p tcp -j PORTALREDIR" + c.options, &out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    // Shows that the failure came from adding the rule, not from parsing its options.
    EXPECT_NE(out.find("RULE_APPEND failed"), std::string::npos) << out;
  }
  std::string rules;
  ASSERT_EQ(run(" -t mangle -S PREROUTING", &rules), 0);
  EXPECT_EQ(rules.find("PORTALREDIR"), std::string::npos) << rules;
}

TEST_F(Iptables, BadValuesEndIptables) {
  struct Case {
    std::string options, message;
  } cases[] = {
      {" --path !", "PORTALREDIR: unexpected `!'"},
      {" --gw_id 'a\"b'", "PORTALREDIR: bad value for --gw_id"},
      {" --path", "requires an argument"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    std::string out;
    // Status 2 is iptables' code for a parameter problem, so the command ended while parsing,
    // before any attempt to add the rule.
    EXPECT_EQ(run(" -t mangle -A PREROUTING -j PORTALREDIR" + c.options, &out), 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST_F(Iptables, RestoreTestParsesARulesFile) {
  ASSERT_TRUE(devbox::write_file("/tmp/portal.rules",
                                 "*mangle\n"
                                 "-A PREROUTING -i eth0 -p tcp -j PORTALREDIR --server-url "
                                 "portal.example.net --gw_ip 192.168.1.1 --gw_id GW01 --port 2060 "
                                 "--s-port 8080 --path /wifi/\n"
                                 "COMMIT\n"));
  std::string out;
  // With -restore, -t means test: the file is parsed but not committed, so success is possible
  // without the kernel target.
  EXPECT_EQ(devbox::run(kIptables + "-restore -t /tmp/portal.rules 2>&1", &out), 0) << out;
  ASSERT_TRUE(devbox::write_file(
      "/tmp/bad.rules", "*mangle\n-A PREROUTING -p tcp -j PORTALREDIR --path !\nCOMMIT\n"));
  EXPECT_NE(devbox::run(kIptables + "-restore -t /tmp/bad.rules 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("PORTALREDIR: unexpected `!'"), std::string::npos) << out;
}

}  // namespace
