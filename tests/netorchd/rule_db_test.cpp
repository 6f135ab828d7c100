// The rule-table loaders on the private MariaDB: every field from its own
// column, the row cap, the time and address groups, hostile group ids, cut
// texts, NULLs and tables with too few columns.
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "rule_db.h"
#include "testdb.h"

namespace {

// The fixture SQL is loaded again before each test, so a test may delete rows, drop tables or
// narrow them without putting anything back. The expected values in the tests are the fixture's
// rows plus whatever the test itself changed.
class RuleDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql")) << testdb::last_error();
  }
  // An ASSERT in a void helper returns only from the helper: the test is marked failed but carries
  // on after the call.
  void exec(const std::string &sql) { ASSERT_TRUE(testdb::exec(sql)) << testdb::last_error(); }
};

// Lists are large; the loader must empty them itself, so start from junk.
template <typename List>
std::unique_ptr<List> junk_list() {
  std::unique_ptr<List> list(new List);
  // Filling raw bytes needs a List that is a plain struct. An int left untouched reads 0x5a5a5a5a,
  // far from any expected count, and a text left untouched has no terminator.
  memset(list.get(), 0x5a, sizeof(List));
  return list;
}

// Runs a loader and returns what it wrote on standard error.
template <typename List>
std::string load(void (*loader)(List *), List *list) {
  // The loaders return nothing, so standard error is the one place where a failure shows besides
  // the count. The capture spans just the loader call, and an empty result means that no error was
  // reported.
  testing::internal::CaptureStderr();
  loader(list);
  return testing::internal::GetCapturedStderr();
}

// Window 7 of the fixture. Its days hold 11 to 17 instead of 0 and 1, so two swapped day columns
// show: Day_3 has to arrive in day[2] as 13.
void expect_time_group_7(const TimeGroup &t) {
  EXPECT_STREQ(t.start_time, "08:00");
  EXPECT_STREQ(t.end_time, "18:30");
  for (int d = 0; d < 7; d++) EXPECT_EQ(t.day[d], 11 + d) << "Day_" << d + 1;
  EXPECT_EQ(t.has_time, 1);
}

// Address group 9 of the fixture, used by the behavior and the shaping rows. has_range is checked
// as well, since it is 1 even for a group that was not found.
void expect_ip_group_9(const IpGroup &g) {
  EXPECT_STREQ(g.ip_start, "10.0.0.10");
  EXPECT_STREQ(g.ip_end, "10.0.0.99");
  EXPECT_EQ(g.has_range, 1);
}

}  // namespace

// Within a row the numbers differ from each other, so a field filled from a neighboring column
// fails. Each count is asserted before its rows are read, as the rows mean nothing if the load
// failed.
TEST_F(RuleDbTest, EveryFieldFromItsOwnColumn) {
  auto leases = junk_list<DhcpStaticLeaseList>();
  EXPECT_EQ(load(load_dhcp_static_leases, leases.get()), "");
  ASSERT_EQ(leases->count, 2);
  EXPECT_STREQ(leases->rows[0].ip, "192.168.1.5");  // ordered by IP_SUM
  EXPECT_STREQ(leases->rows[0].mac, "00:11:22:33:44:66");
  EXPECT_STREQ(leases->rows[1].ip, "192.168.1.50");
  EXPECT_STREQ(leases->rows[1].mac, "00:11:22:33:44:55");

  auto routes = junk_list<StaticRouteList>();
  EXPECT_EQ(load(load_static_routes, routes.get()), "");
  ASSERT_EQ(routes->count, 1);
  const StaticRouteRow &r = routes->rows[0];
  EXPECT_STREQ(r.destination, "10.20.0.0");
  EXPECT_STREQ(r.gateway, "192.168.2.1");
  EXPECT_STREQ(r.netmask, "255.255.0.0");
  EXPECT_EQ(r.metric, 51);
  EXPECT_EQ(r.wan, 2);
  EXPECT_EQ(r.status, 1);

  auto forwards = junk_list<PortForwardList>();
  EXPECT_EQ(load(load_port_forwards, forwards.get()), "");
  ASSERT_EQ(forwards->count, 1);
  const PortForwardRow &p = forwards->rows[0];
  EXPECT_STREQ(p.inner_ip, "192.168.1.20");
  EXPECT_EQ(p.protocol, 2);
  EXPECT_EQ(p.extren_port_from, 8001);
  EXPECT_EQ(p.extren_port_to, 8002);
  EXPECT_EQ(p.inner_port_from, 9001);
  EXPECT_EQ(p.inner_port_to, 9002);
  EXPECT_EQ(p.wan_id, 3);
  EXPECT_EQ(p.status, 1);

  auto urls = junk_list<UrlFilterList>();
  EXPECT_EQ(load(load_url_filters, urls.get()), "");
  ASSERT_EQ(urls->count, 1);
  EXPECT_STREQ(urls->rows[0].url, "example.com");
  EXPECT_EQ(urls->rows[0].status, 5);
  expect_time_group_7(urls->rows[0].time);

  auto ips = junk_list<IpFilterList>();
  EXPECT_EQ(load(load_ip_filters, ips.get()), "");
  ASSERT_EQ(ips->count, 1);
  const IpFilterRow &i = ips->rows[0];
  EXPECT_STREQ(i.start_ip, "192.168.1.10");
  EXPECT_STREQ(i.end_ip, "192.168.1.19");
  // Filter ports stay text in the row, while the port forwards above turn theirs into ints.
  EXPECT_STREQ(i.start_port, "1000");
  EXPECT_STREQ(i.end_port, "2000");
  EXPECT_EQ(i.protocol, 3);
  EXPECT_EQ(i.status, 4);
  expect_time_group_7(i.time);

  auto macs = junk_list<MacFilterList>();
  EXPECT_EQ(load(load_mac_filters, macs.get()), "");
  ASSERT_EQ(macs->count, 1);
  EXPECT_STREQ(macs->rows[0].mac, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(macs->rows[0].status, 6);
  expect_time_group_7(macs->rows[0].time);

  auto behaviors = junk_list<UserBehaviorList>();
  EXPECT_EQ(load(load_user_behaviors, behaviors.get()), "");
  ASSERT_EQ(behaviors->count, 1);
  const UserBehaviorRow &b = behaviors->rows[0];
  EXPECT_EQ(b.rule_enable, 27);
  EXPECT_EQ(b.class_id, 21);
  EXPECT_EQ(b.all_class, 22);
  EXPECT_EQ(b.app_id, 23);
  EXPECT_STREQ(b.app_infos, "video_app");
  EXPECT_EQ(b.action, 24);
  EXPECT_EQ(b.wan_out_id, 25);
  EXPECT_EQ(b.weight, 26);
  // The row stores just two group ids; the loader resolves both and puts the contents into the row
  // itself.
  expect_ip_group_9(b.ip_group);
  expect_time_group_7(b.time);

  auto qos = junk_list<IpQosList>();
  EXPECT_EQ(load(load_ip_qos_rules, qos.get()), "");
  ASSERT_EQ(qos->count, 1);
  const IpQosRow &q = qos->rows[0];
  expect_ip_group_9(q.ip_group);
  expect_time_group_7(q.time);
  EXPECT_EQ(q.rule_status, 32);
  EXPECT_EQ(q.qos_mode, 31);
  EXPECT_STREQ(q.bw_down, "2048");
  EXPECT_STREQ(q.bw_up, "512");

  auto policies = junk_list<PolicyRouteList>();
  EXPECT_EQ(load(load_policy_routes, policies.get()), "");
  ASSERT_EQ(policies->count, 1);
  const PolicyRouteRow &pr = policies->rows[0];
  EXPECT_EQ(pr.rule_type, 41);
  EXPECT_STREQ(pr.rule_context1, "ctx-one");
  EXPECT_STREQ(pr.rule_context2, "ctx-two");
  EXPECT_STREQ(pr.rule_wan_name, "WAN2");
  EXPECT_STREQ(pr.rule_sticky, "1");
  EXPECT_STREQ(pr.rule_timeout, "300");
  EXPECT_EQ(pr.status, 42);

  // Rows past the count stay zero.
  PolicyRouteRow zero;
  // memcmp looks at padding too, so this passes only if the loader clears the list as a whole and
  // does not merely set the fields of the rows it reads. One row was loaded, so rows[1] is the
  // first unused one.
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&policies->rows[1], &zero, sizeof zero), 0);
}

TEST_F(RuleDbTest, StatementsAsTheServerReceivesThem) {
  // The server's own log of what the loaders sent, byte for byte: the fixed
  // statements, and each group lookup with its id escaped inside the quotes
  // (address group before time window).
  exec("INSERT INTO UrlFilter VALUES (2, 'u', '5'' OR Id=''7', 1)");
  // A third row naming window 7 again: looked up once per table read.
  exec("INSERT INTO UrlFilter VALUES (3, 'v', '7', 1)");
  // The log settings are global to the server and outlive this test, so they are read before
  // anything is changed and put back at the end.
  std::vector<testdb::Row> saved = testdb::query_rows("SELECT @@log_output, @@general_log");
  ASSERT_EQ(saved.size(), 1u) << testdb::last_error();
  // Logging is off while the destination changes and the table is emptied, so the log starts with
  // no rows from earlier work.
  exec("SET GLOBAL general_log = 0");
  exec("SET GLOBAL log_output = 'TABLE'");
  exec("TRUNCATE TABLE mysql.general_log");
  exec("SET GLOBAL general_log = 1");
  auto leases = junk_list<DhcpStaticLeaseList>();
  // The order of these calls is the order of the expected statements below; moving one means
  // moving its block there too.
  load_dhcp_static_leases(leases.get());
  auto routes = junk_list<StaticRouteList>();
  load_static_routes(routes.get());
  auto forwards = junk_list<PortForwardList>();
  load_port_forwards(forwards.get());
  auto urls = junk_list<UrlFilterList>();
  load_url_filters(urls.get());
  auto ips = junk_list<IpFilterList>();
  load_ip_filters(ips.get());
  auto macs = junk_list<MacFilterList>();
  load_mac_filters(macs.get());
  auto behaviors = junk_list<UserBehaviorList>();
  load_user_behaviors(behaviors.get());
  auto qos = junk_list<IpQosList>();
  load_ip_qos_rules(qos.get());
  auto policies = junk_list<PolicyRouteList>();
  load_policy_routes(policies.get());
  // Switched off before the log is read, so that reading it adds nothing to it. The SET statements
  // that were logged do not match the select% filter.
  exec("SET GLOBAL general_log = 0");
  // The log table (a CSV file) reads back in the order it was written, which
  // is finer than its microsecond time stamps.
  std::vector<testdb::Row> logged = testdb::query_rows(
      "SELECT argument FROM mysql.general_log WHERE command_type = 'Query' "
      "AND argument LIKE 'select%'");
  exec("TRUNCATE TABLE mysql.general_log");
  // The destination is restored before the switch, so a log that was on resumes where it used to
  // write. log_output is text and needs quotes; general_log is a number and goes in bare.
  exec("SET GLOBAL log_output = '" + saved[0][0] + "'");
  exec("SET GLOBAL general_log = " + saved[0][1]);

  // Five loaders use window 7 and each asks for it again: a lookup result is reused within one
  // table read but not carried over to the next.
  const std::string time7 =
      "select Start_Time,End_Time,Day_1,Day_2,Day_3,Day_4,Day_5,Day_6,Day_7 from UserTimeGroup "
      "where Id='7' ;";
  const std::string ip9 = "select Ip_start,Ip_end from UserIpGroup where Id='9' ;";
  // A table's own statement comes first, then its lookups in row order. For UrlFilter, row 1 asks
  // for window 7, row 2 for its odd id, and row 3 sends nothing because 7 is already known. The
  // SQL literal of row 2 stores 5' OR Id='7, which goes out with a backslash before each quote and
  // so remains one value.
  const std::vector<std::string> expected = {
      "select * from UserDhcpServerStatic order by IP_SUM ;",
      "select * from StaticRoute order by Id ;",
      "select Inner_Ip,Protocol,Extren_Port_From,Extren_Port_To,Inner_Port_From,Inner_Port_To,"
      "WanId,Status from PortForward order by Id ;",
      "select Time_Group_Id,Url,Status from UrlFilter order by Id ;",
      time7,
      "select Start_Time,End_Time,Day_1,Day_2,Day_3,Day_4,Day_5,Day_6,Day_7 from UserTimeGroup "
      "where Id='5\\' OR Id=\\'7' ;",
      "select Time_Group_Id,StartIp,EndIp,StartPort,EndPort,Protocol,Status from IpFilter "
      "order by Id ;",
      time7,
      "select Time_Group_Id,Mac,Status from MacFilter order by Id ;",
      time7,
      "select Ip_Group_Id,Time_Group_Id,ClassId,AllClass,App_Id,App_Infos,Action,Wan_Out_Id,"
      "Weight,Rule_Enable from UserBehavior order by Id ;",
      ip9,
      time7,
      "select Ip_Group_Id,Time_Group_Id,QosMode,Bw_down,Bw_up,Rule_Status from IpQoS order by Id ;",
      ip9,
      time7,
      "select  Rule_Type,Rule_Context1,Rule_Context2,Rule_Sticky,Rule_Timeout,Rule_WanName,Status "
      "from PolicyRoute order by Rule_Type ;",
  };
  // The server drops the closing " ;" before it logs a statement.
  std::vector<std::string> got;
  for (const testdb::Row &r : logged) got.push_back(r.at(0) + " ;");
  // Comparing whole vectors also catches an extra, missing or reordered statement.
  EXPECT_EQ(got, expected);
  ASSERT_EQ(urls->count, 3);
  // Row 3 sent no lookup of its own, so its window must be a full copy of the one found for row 1.
  EXPECT_STREQ(urls->rows[2].time.start_time, urls->rows[0].time.start_time);
  EXPECT_STREQ(urls->rows[2].time.end_time, urls->rows[0].time.end_time);
  EXPECT_EQ(memcmp(urls->rows[2].time.day, urls->rows[0].time.day, sizeof urls->rows[0].time.day),
            0);
  EXPECT_EQ(urls->rows[2].time.has_time, 1);
  // Guards the comparisons above, which two empty windows would pass as well.
  EXPECT_NE(urls->rows[0].time.start_time[0], '\0');
}

// Covers both ends of the row count: no rows at all, and one row more than the list can take.
TEST_F(RuleDbTest, EmptyTableAndRowCap) {
  exec("DELETE FROM UrlFilter");
  auto urls = junk_list<UrlFilterList>();
  EXPECT_EQ(load(load_url_filters, urls.get()), "");
  EXPECT_EQ(urls->count, 0);
  UrlFilterRow zero;
  memset(&zero, 0, sizeof zero);
  // With no rows read, even the first row must have lost its junk.
  EXPECT_EQ(memcmp(&urls->rows[0], &zero, sizeof zero), 0);

  // The recursion starts at 1 and adds n + 1 while n < 501, which gives the ids 1 to 501. Window
  // id -1 means no window, so the rows need no group lookup.
  exec(
      "INSERT INTO UrlFilter (Id, Url, Time_Group_Id, Status) "
      "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 501) "
      "SELECT n, CONCAT('u', n), '-1', 1 FROM s");
  // The list is loaded a second time without being reset: a loader may be handed a list that has
  // been used before.
  EXPECT_EQ(load(load_url_filters, urls.get()), "");
  ASSERT_EQ(urls->count, 500);
  EXPECT_STREQ(urls->rows[0].url, "u1");
  // Rows come ordered by Id, so the cap keeps 1 to 500 and drops the last one, u501.
  EXPECT_STREQ(urls->rows[499].url, "u500");

  // The stream past the cap is drained: the connection is usable afterwards.
  auto macs = junk_list<MacFilterList>();
  EXPECT_EQ(load(load_mac_filters, macs.get()), "");
  EXPECT_EQ(macs->count, 1);
}

TEST_F(RuleDbTest, TimeGroupIds) {
  // Group 1234 exists next to 12345: a cut id would pick the wrong window.
  exec("DELETE FROM UrlFilter");
  const struct {
    const char *id_sql;  // SQL literal stored in Time_Group_Id
    // has_time tells whether the rule names a window, not whether that window was found. Only -1
    // gives 0; NULL, an empty id and an unknown id give 1 with empty times and zero days.
    int has_time;
    const char *start;  // expected Start_Time ("" for none)
  } cases[] = {
      {"'-1'", 0, ""},
      {"NULL", 1, ""},
      {"''", 1, ""},
      {"'0'", 1, ""},
      {"'7'", 1, "08:00"},
      {"'99'", 1, ""},  // no such group
      {"'12345'", 1, "12:34"},
      {"'1234'", 1, "01:00"},
      // Hostile ids stay inside the quotes: they match no group.
      {"'0'' OR ''1''=''1'", 1, ""},
      {"'5'' OR Id=''7'", 1, ""},
      {"'0\\\\'", 1, ""},
  };
  int id = 1;
  // Ids count up from 1 and the loader orders by Id, so case i comes back as row i. The last case
  // reaches the server as '0\\' and is stored as a 0 and one backslash; put into the lookup
  // unescaped, that backslash would swallow the closing quote.
  for (const auto &c : cases)
    exec("INSERT INTO UrlFilter VALUES (" + std::to_string(id++) + ", 'u', " + c.id_sql + ", 1)");

  auto urls = junk_list<UrlFilterList>();
  EXPECT_EQ(load(load_url_filters, urls.get()), "");
  ASSERT_EQ(urls->count, static_cast<int>(sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const TimeGroup &t = urls->rows[i].time;
    EXPECT_EQ(t.has_time, cases[i].has_time) << cases[i].id_sql;
    EXPECT_STREQ(t.start_time, cases[i].start) << cases[i].id_sql;
    // Where no group matched, the end time and the days must be blank too, not left over from the
    // row before.
    if (!cases[i].start[0]) {
      EXPECT_STREQ(t.end_time, "") << cases[i].id_sql;
      for (int d = 0; d < 7; d++) EXPECT_EQ(t.day[d], 0) << cases[i].id_sql;
    }
  }
  // Row 6 is id 12345. Its end time and days are checked as well as its start, to tell it fully
  // from group 1234, which starts at 01:00.
  EXPECT_STREQ(urls->rows[6].time.end_time, "23:45");
  EXPECT_EQ(urls->rows[6].time.day[1], 1);
  EXPECT_EQ(urls->rows[6].time.day[0], 0);
}

TEST_F(RuleDbTest, AddressGroupIds) {
  exec("DELETE FROM IpQoS");
  // Values go in by position: the sixth is the time group id, the seventh the address group id.
  // All five rows have -1 for the time group, so only the address group varies.
  exec("INSERT INTO IpQoS VALUES (1, 1, 1, '1', '1', '-1', '-1')");
  exec("INSERT INTO IpQoS VALUES (2, 1, 1, '1', '1', '-1', '9')");
  exec("INSERT INTO IpQoS VALUES (3, 1, 1, '1', '1', '-1', '42')");
  exec("INSERT INTO IpQoS VALUES (4, 1, 1, '1', '1', '-1', NULL)");
  exec("INSERT INTO IpQoS VALUES (5, 1, 1, '1', '1', '-1', '0'' OR ''1''=''1')");
  auto qos = junk_list<IpQosList>();
  EXPECT_EQ(load(load_ip_qos_rules, qos.get()), "");
  ASSERT_EQ(qos->count, 5);
  // As with windows, -1 alone means that no group is named.
  EXPECT_EQ(qos->rows[0].ip_group.has_range, 0);
  expect_ip_group_9(qos->rows[1].ip_group);
  // Rows 2 to 4 hold the unknown id 42, NULL and an id with quotes in it. A group is named but not
  // found, so has_range is 1 and both addresses are empty.
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(qos->rows[i].ip_group.has_range, 1) << i;
    EXPECT_STREQ(qos->rows[i].ip_group.ip_start, "") << i;
    EXPECT_STREQ(qos->rows[i].ip_group.ip_end, "") << i;
  }
  for (int i = 0; i < 5; i++) EXPECT_EQ(qos->rows[i].time.has_time, 0) << i;
}

// Nothing in the test's table stops two groups from sharing an id. The lookup then has to take one
// row whole and not mix the two.
TEST_F(RuleDbTest, GroupOfTwoMatchingRowsComesFromTheFirst) {
  exec("DELETE FROM UserTimeGroup");
  exec("INSERT INTO UserTimeGroup VALUES (7, 'a', '06:00', '07:00', 1, 0, 0, 0, 0, 0, 0)");
  exec("INSERT INTO UserTimeGroup VALUES (7, 'b', '20:00', '21:00', 0, 0, 0, 0, 0, 0, 1)");
  auto macs = junk_list<MacFilterList>();
  EXPECT_EQ(load(load_mac_filters, macs.get()), "");
  ASSERT_EQ(macs->count, 1);
  EXPECT_STREQ(macs->rows[0].time.start_time, "06:00");
  EXPECT_EQ(macs->rows[0].time.day[0], 1);
  // The second row sets only the last day, so a 1 here would mean that its values were laid over
  // the first row's.
  EXPECT_EQ(macs->rows[0].time.day[6], 0);
}

// Each text is longer than its field, and has to come out as the field size less one for the
// terminator. The two large numbers lie outside the range of int on either side.
TEST_F(RuleDbTest, LongTextsAreCutNullsReadEmptyAndZero) {
  exec("DELETE FROM UrlFilter");
  exec("INSERT INTO UrlFilter VALUES (1, REPEAT('a', 600), '-1', NULL)");
  exec("INSERT INTO UrlFilter VALUES (2, NULL, '-1', 99999999999)");
  exec("INSERT INTO UrlFilter VALUES (3, 'x', '-1', -99999999999)");
  auto urls = junk_list<UrlFilterList>();
  EXPECT_EQ(load(load_url_filters, urls.get()), "");
  ASSERT_EQ(urls->count, 3);
  // 600 characters go in and 511 remain, so the url field takes 512 bytes with its terminator.
  EXPECT_EQ(std::string(urls->rows[0].url), std::string(511, 'a'));
  EXPECT_EQ(urls->rows[0].status, 0);
  EXPECT_STREQ(urls->rows[1].url, "");
  // Numbers that do not fit are held at the nearest limit of int instead of wrapping around.
  EXPECT_EQ(urls->rows[1].status, 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would not be
  // an int constant.
  EXPECT_EQ(urls->rows[2].status, -2147483647 - 1);

  exec("DELETE FROM PolicyRoute");
  exec(
      "INSERT INTO PolicyRoute VALUES (1, 1, REPEAT('c', 300), REPEAT('d', 300), "
      "REPEAT('w', 60), REPEAT('s', 60), REPEAT('t', 60), 1)");
  // Each column has its own letter, as the table keeps the WAN name before the sticky and timeout
  // texts while the loader's statement asks for it after them. A mix-up would show as the wrong
  // letter.
  auto policies = junk_list<PolicyRouteList>();
  EXPECT_EQ(load(load_policy_routes, policies.get()), "");
  ASSERT_EQ(policies->count, 1);
  const PolicyRouteRow &p = policies->rows[0];
  EXPECT_EQ(std::string(p.rule_context1), std::string(199, 'c'));
  EXPECT_EQ(std::string(p.rule_context2), std::string(199, 'd'));
  EXPECT_EQ(std::string(p.rule_wan_name), std::string(49, 'w'));
  // The shortest field of the row: 60 characters are cut to 4.
  EXPECT_EQ(std::string(p.rule_sticky), std::string(4, 's'));
  EXPECT_EQ(std::string(p.rule_timeout), std::string(49, 't'));

  // There is no WHERE clause, so every row of the table is changed; for the leases below that
  // means both.
  exec("UPDATE UserBehavior SET App_Infos = REPEAT('i', 300)");
  exec("UPDATE UserDhcpServerStatic SET Ip = REPEAT('1', 40), Mac = REPEAT('m', 40)");
  auto behaviors = junk_list<UserBehaviorList>();
  load(load_user_behaviors, behaviors.get());
  ASSERT_EQ(behaviors->count, 1);
  EXPECT_EQ(std::string(behaviors->rows[0].app_infos), std::string(227, 'i'));
  auto leases = junk_list<DhcpStaticLeaseList>();
  load(load_dhcp_static_leases, leases.get());
  ASSERT_EQ(leases->count, 2);
  EXPECT_EQ(std::string(leases->rows[0].ip), std::string(19, '1'));
  EXPECT_EQ(std::string(leases->rows[0].mac), std::string(19, 'm'));
}

TEST_F(RuleDbTest, TablesWithTooFewColumnsGiveNoRows) {
  // Read by position: a table narrower than the loader reads must not be
  // indexed past its last column.
  exec("DROP TABLE StaticRoute");
  // Both loaders use select *, so the server accepts the statement whatever the table's width, and
  // only the loader can notice that columns are missing.
  exec("CREATE TABLE StaticRoute (Id INT, Dst_Ip VARCHAR(64), Gateway VARCHAR(64))");
  exec("INSERT INTO StaticRoute VALUES (1, '10.0.0.0', '10.0.0.1')");
  exec("DROP TABLE UserDhcpServerStatic");
  // IP_SUM has to stay, because the statement sorts by it; without it the server would refuse the
  // statement and this would test a different failure.
  exec("CREATE TABLE UserDhcpServerStatic (Id INT, IP_SUM BIGINT)");
  exec("INSERT INTO UserDhcpServerStatic VALUES (1, 1)");

  auto routes = junk_list<StaticRouteList>();
  EXPECT_EQ(load(load_static_routes, routes.get()), "");
  // The table does hold a row. It is left out as a whole instead of being filled in part, and
  // nothing is printed.
  EXPECT_EQ(routes->count, 0);
  auto leases = junk_list<DhcpStaticLeaseList>();
  EXPECT_EQ(load(load_dhcp_static_leases, leases.get()), "");
  EXPECT_EQ(leases->count, 0);
}

TEST_F(RuleDbTest, MissingTableReportsTheServerError) {
  exec("DROP TABLE PortForward");
  auto forwards = junk_list<PortForwardList>();
  std::string err = load(load_port_forwards, forwards.get());
  // The loader prints the server's own error number and text, so the wording here is MariaDB's.
  EXPECT_EQ(err, "Error 1146: Table 'acconfig.PortForward' doesn't exist\n");
  // A failed statement still leaves an emptied list, so a caller that looks only at the count sees
  // no rules.
  EXPECT_EQ(forwards->count, 0);
}

TEST_F(RuleDbTest, QueryIntAndTextFile) {
  EXPECT_EQ(db_query_int("select Metric from StaticRoute where Id=1"), 51);
  // No row, a NULL and a failed statement all return 0, just like a stored 0. Only the failure
  // also prints a message.
  EXPECT_EQ(db_query_int("select Metric from StaticRoute where Id=99"), 0);
  EXPECT_EQ(db_query_int("select NULL"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_query_int("select nothing from nowhere"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error 1146: Table 'acconfig.nowhere' doesn't exist\n");

  const char *path = "/tmp/rule_db_text";
  unlink(path);
  // Mode 1 creates the file or replaces its contents, mode 2 appends to an existing file. Both
  // return 1 on success and 0 on failure.
  EXPECT_EQ(write_text_file(path, 1, "first\n"), 1);
  EXPECT_EQ(write_text_file(path, 2, "second\n"), 1);
  EXPECT_EQ(devbox::read_file(path), "first\nsecond\n");
  // One call writes at most 511 characters and drops the rest, yet still returns 1, so the result
  // does not reveal a cut.
  EXPECT_EQ(write_text_file(path, 1, std::string(600, 'z').c_str()), 1);
  EXPECT_EQ(devbox::read_file(path), std::string(511, 'z'));
  // An unknown mode is refused before the file is touched: the 511 characters are still there
  // afterwards.
  EXPECT_EQ(write_text_file(path, 3, "x"), 0);
  EXPECT_EQ(devbox::read_file(path), std::string(511, 'z'));

  testing::internal::CaptureStderr();
  EXPECT_EQ(write_text_file("/tmp/rule_db_missing", 2, "x"), 0);  // append never creates
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Create /tmp/rule_db_missing error!\n");
  EXPECT_EQ(access("/tmp/rule_db_missing", F_OK), -1);
}

TEST_F(RuleDbTest, OneConnectionForATableReadAndItsGroups) {
  // Forty shaping rows, each naming its own address group (every other one
  // missing) and, every third row, window 7: each row gets its own group,
  // and the whole read, lookups included, costs the server one connection.
  exec("DELETE FROM IpQoS");
  std::string groups, rows;
  for (int i = 0; i < 40; i++) {
    std::string id = std::to_string(100 + i);
    if (i % 2 == 0)
      groups += std::string(groups.empty() ? "" : ",") + "(" + id + ", 'g', '10.1." +
                std::to_string(i) + ".1', '10.1." + std::to_string(i) + ".9')";
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(i + 1) +
            ", 1, 0, '1', '1', '" + (i % 3 == 0 ? "7" : "-1") + "', '" + id + "')";
  }
  exec("INSERT INTO UserIpGroup VALUES " + groups);
  exec("INSERT INTO IpQoS VALUES " + rows);
  // The server's running count of connection attempts, or -1 when it cannot be read. The ASSERT_GE
  // below keeps a failed reading from passing as a count.
  auto connections = [] {
    std::vector<testdb::Row> r = testdb::query_rows("SHOW GLOBAL STATUS LIKE 'Connections'");
    return r.size() == 1 ? std::stol(r[0].at(1)) : -1L;
  };
  auto qos = junk_list<IpQosList>();
  long before = connections();
  EXPECT_EQ(load(load_ip_qos_rules, qos.get()), "");
  long after = connections();
  ASSERT_GE(before, 0);
  // The forty address ids all differ, so a connection for each lookup would push this past 40.
  // Exactly 1 also means that the status query itself opens no new connection.
  EXPECT_EQ(after - before, 1);
  ASSERT_EQ(qos->count, 40);
  for (int i = 0; i < 40; i++) {
    const IpQosRow &row = qos->rows[i];
    std::string net = "10.1." + std::to_string(i) + ".";
    EXPECT_EQ(row.ip_group.has_range, 1) << i;
    EXPECT_STREQ(row.ip_group.ip_start, i % 2 == 0 ? (net + "1").c_str() : "") << i;
    EXPECT_STREQ(row.ip_group.ip_end, i % 2 == 0 ? (net + "9").c_str() : "") << i;
    if (i % 3 == 0) {
      // Fourteen rows share window 7, and each must hold a full copy of it.
      expect_time_group_7(row.time);
    } else {
      EXPECT_EQ(row.time.has_time, 0) << i;
      EXPECT_STREQ(row.time.start_time, "") << i;
    }
  }
}
