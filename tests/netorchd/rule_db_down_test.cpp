// The rule-table loaders when the database server cannot be reached: the
// connection and statement messages on standard error, empty lists, and the
// password nowhere in the output.
#include <string.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "rule_db.h"

namespace {

// A distinctive value, so finding it in captured output can only mean that the configured password
// was printed.
const char kPassword[] = "pw-never-shown-7731";

class RuleDbDownTest : public ::testing::Test {
 protected:
  // Runs once, before the first test's SetUp, so it needs its own sandbox check: without it, a run
  // outside the sandbox would overwrite the host's /etc/gateway.conf.
  static void SetUpTestSuite() {
    if (!devbox::in_devbox()) return;
    // Before the settings are first read by this process.
    devbox::write_file(
        "/etc/gateway.conf",
        std::string("DB_SOCKET=\"/run/no-such-db.sock\"\nDB_PASSWORD=\"") + kPassword + "\"\n",
        0600);
  }
  void SetUp() override { DEVBOX_REQUIRED(); }
};

// Wraps a loader of any list type as a plain int() call returning the resulting count, so loaders
// with different parameter types fit in one table.
template <typename List>
std::function<int()> loader(void (*load)(List *)) {
  return [load] {
    std::unique_ptr<List> list(new List);
    // Filling the list with 0x5a bytes makes count nonzero beforehand, so a loader that returns
    // early without resetting it fails the check for 0.
    memset(list.get(), 0x5a, sizeof(List));
    load(list.get());
    return list->count;
  };
}

}  // namespace

TEST_F(RuleDbDownTest, EveryLoaderReportsAndYieldsNothing) {
  const struct {
    const char *name;
    std::function<int()> run;
  } cases[] = {
      {"load_dhcp_static_leases", loader(load_dhcp_static_leases)},
      {"load_static_routes", loader(load_static_routes)},
      {"load_port_forwards", loader(load_port_forwards)},
      {"load_url_filters", loader(load_url_filters)},
      {"load_ip_filters", loader(load_ip_filters)},
      {"load_mac_filters", loader(load_mac_filters)},
      {"load_user_behaviors", loader(load_user_behaviors)},
      {"load_ip_qos_rules", loader(load_ip_qos_rules)},
      {"load_policy_routes", loader(load_policy_routes)},
      {"db_query_int", [] { return db_query_int("select 7"); }},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    int count = c.run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0) << c.name;
    std::vector<std::string> lines = devbox::text_lines(err);
    // Fatal on a mismatch, because the checks below index lines[0] to lines[2].
    ASSERT_EQ(lines.size(), 3u) << c.name << ":\n" << err;
    EXPECT_EQ(lines[0], "Connection failed!") << c.name;
    // rfind with position 0 matches only at the start of the line, which pins the error number but
    // lets the message text after it vary.
    EXPECT_EQ(lines[1].rfind("Connection error 2002: ", 0), 0u) << c.name << ": " << lines[1];
    EXPECT_EQ(lines[2].rfind("Error 2006: ", 0), 0u) << c.name << ": " << lines[2];
    EXPECT_EQ(err.find(kPassword), std::string::npos) << c.name;
  }
}

TEST_F(RuleDbDownTest, GroupLookupsReportAndLeaveTheGroupEmpty) {
  TimeGroup time;
  // Unlike the lists above, the group starts zeroed: the failed lookup must put nothing into it.
  memset(&time, 0, sizeof time);
  testing::internal::CaptureStderr();
  load_time_group("7", &time);
  std::vector<std::string> lines = devbox::text_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Error ", 0), 0u);
  EXPECT_STREQ(time.start_time, "");

  IpGroup ip;
  memset(&ip, 0, sizeof ip);
  testing::internal::CaptureStderr();
  load_ip_group("9", &ip);
  EXPECT_EQ(devbox::text_lines(testing::internal::GetCapturedStderr()).size(), 3u);
  EXPECT_STREQ(ip.ip_start, "");
}
