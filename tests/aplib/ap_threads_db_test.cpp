// apctld calls the library from many threads at once: sixteen threads doing
// mixed calls must neither crash nor see a database error.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ap_db_support.h"
#include "db_access.h"
#include "dev_info.h"
#include "mib_table.h"
#include "text_conv.h"
#include "wlan_group.h"

namespace {

TEST(ApThreadsDb, SixteenThreadsOfMixedCalls) {
  DEVBOX_REQUIRED();
  aptest::LoadApTables();
  std::string group =
      "insert into WlanGroupInfo (WlanGroup_Id, WlanGroup_Name, WlanGroup_Wlan1_Ssid) values (1, "
      "'g', 's')";
  ASSERT_TRUE(testdb::exec(group));
  ASSERT_TRUE(testdb::exec(
      "insert into WlanZeroCfgGroupInfo (WlanGroup_Id, WlanGroup_RebootTime) values (1, '3')"));

  const int kThreads = 16;
  std::atomic<int> failures{0};
  // Workers report through this instead of an ASSERT, which would merely return from the lambda.
  // The counter is atomic because several threads may fail together.
  auto fail = [&](const std::string &what) {
    failures++;
    ADD_FAILURE() << what;
  };
  // The capture holds the stderr of the whole process, so it starts before the first thread and is
  // read after the last join.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &fail] {
      std::string ip = "10.0.1." + std::to_string(t + 1);
      char mac[20];
      snprintf(mac, sizeof mac, "02:00:00:00:01:%02X", t + 1);
      uint32_t want = DevSnOfAddress(ip.c_str());
      for (int round = 0; round < 2; round++) {
        DevRecord r = aptest::SimpleAp(ip.c_str(), mac);
        SetRecordField(r.m_dev_name, ("ap'" + std::to_string(t)).c_str());
        // VAP 2 gets two GB2312 bytes. The load below must return the same character as the three
        // UTF-8 bytes e4 b8 ad.
        SetRecordField(r.m_vapinfo[1].m_ssid, "\xd6\xd0");
        if (SaveDevInfo(r) != want) fail("store " + ip);
        DevRecord back;
        if (LoadDevInfo(back, want) != 0 || strcmp(back.m_dev_mac, mac) != 0 ||
            strcmp(back.m_vapinfo[1].m_ssid, "\xe4\xb8\xad") != 0)
          fail("load " + ip);
        // Round 0 writes "0" and round 1 writes "1", so the second read cannot pass on the first
        // round's value.
        if (SetDevStatusByMac(mac, round ? "1" : "0") != 0) fail("status " + ip);
        char status[5] = "";
        GetDevStatus(mac, status, sizeof status);
        if (strcmp(status, round ? "1" : "0") != 0) fail("get status " + ip);
        DevRecord grp, zero;
        if (LoadWlanGroupInfo(grp, 1) != 0 || strcmp(grp.m_vapinfo[0].m_ssid, "s") != 0)
          fail("group");
        if (LoadWlanZeroCfgGroupInfo(zero) != 1 || strcmp(zero.m_RebootTime, "3") != 0)
          fail("zero configuration");
        ApplyGroupToDevInfo(back, grp);
        UpdateDevInfoWithGroup(back, want);
        // Other threads may not have stored yet, so the only certain row is this thread's own.
        if (CountDevInfo() < 1) fail("count");
        DevSnList list;
        GetDevSnList(&list);
        if (list.count < 1) fail("list");
        char oid[kOidTextSize];
        uint32_t syntax;
        if (GetInfoOid(INFO_TYPE_WLAN_SSID, g_InfoTable, oid, &syntax) != 0) fail("oid");
        char out[65];
        if (Gb2312ToUtf8("\xd6\xd0", 2, out, 64) != 0) fail("conversion");
      }
    });
  }
  for (std::thread &th : threads) th.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(aptest::Cell("select count(*) from DevInfo"), std::to_string(kThreads));
  EXPECT_EQ(aptest::Cell("select count(*) from DevInfo where Dev_Wlan_GroupId='1'"),
            std::to_string(kThreads));
}

}  // namespace
