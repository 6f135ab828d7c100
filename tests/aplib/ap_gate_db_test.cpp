// The AP library's connection gate and the group id setter, on the private
// MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ap_db_support.h"
#include "db_access.h"
#include "dev_info.h"

namespace {

long GlobalNumber(const std::string &sql) {
  std::vector<testdb::Row> rows = testdb::query_rows(sql);
  return rows.empty() || rows[0].size() < 2 ? -1 : std::stol(rows[0][1]);
}

class ApGateDb : public testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    aptest::LoadApTables();
  }
};

// 100 threads store at once against a server that takes 40 connections:
// the gate (32 by default) queues them, so none is refused and all land.
TEST_F(ApGateDb, HundredThreadsStoreWithoutARefusal) {
  long old_max = GlobalNumber("show global variables like 'max_connections'");
  ASSERT_GT(old_max, 0);
  long refused_before = GlobalNumber("show global status like 'Connection_errors_max_connections'");
  ASSERT_TRUE(testdb::exec("set global max_connections=40"));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; i++) {
    threads.emplace_back([i, &failed] {
      std::string ip = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      char mac[20];
      snprintf(mac, sizeof mac, "02:00:00:00:01:%02X", i);
      if (SaveDevInfo(aptest::SimpleAp(ip.c_str(), mac)) == kDevSnInvalid) failed++;
    });
  }
  for (std::thread &t : threads) t.join();
  testdb::exec("set global max_connections=" + std::to_string(old_max));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(aptest::Cell("select count(*) from DevInfo"), "100");
  EXPECT_EQ(GlobalNumber("show global status like 'Connection_errors_max_connections'"),
            refused_before);
}

TEST_F(ApGateDb, SetDevGroupIdWritesOneRow) {
  ASSERT_NE(SaveDevInfo(aptest::SimpleAp("10.2.0.1", "02:00:00:00:02:01")), kDevSnInvalid);
  ASSERT_NE(SaveDevInfo(aptest::SimpleAp("10.2.0.2", "02:00:00:00:02:02")), kDevSnInvalid);
  EXPECT_EQ(SetDevGroupId(DevSnOfAddress("10.2.0.2"), "3"), 0);
  EXPECT_EQ(aptest::Cell("select group_concat(Dev_Wlan_GroupId order by Dev_Sn) from DevInfo"),
            "0,3");
  // A later full store of the row keeps it.
  ASSERT_NE(SaveDevInfo(aptest::SimpleAp("10.2.0.2", "02:00:00:00:02:02")), kDevSnInvalid);
  EXPECT_EQ(aptest::Cell("select Dev_Wlan_GroupId from DevInfo where Dev_Ipaddress='10.2.0.2'"),
            "3");
}

}  // namespace
