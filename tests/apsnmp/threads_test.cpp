// Many threads against several simulated APs at once, as the controller's
// heartbeat and watch threads use the library: every answer must belong to
// the AP that was asked.
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_read.h"
#include "devbox.h"
#include "simap_peer.h"
#include "snmp_access.h"
#include "station_upgrade.h"

using apsnmp::SimAp;

namespace {

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { APSNMP_SETUP(); }
};

TEST_F(ThreadsTest, SixteenThreadsFourApsNoCrossTalk) {
  const std::vector<std::string> aps = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  // Different shapes per AP, so that an answer from the wrong AP shows.
  SimAp sim({"--ap", aps[0], "--vaps", "4", "--stations", "1",
             "--ap", aps[1], "--vaps", "8", "--stations", "2,3",
             "--ap", aps[2], "--vaps", "4", "--stations", "4",
             "--ap", aps[3], "--vaps", "8", "--stations", "0,6"});
  ASSERT_TRUE(sim.running());
  for (const std::string &ap : aps) apsnmp::AddDevRow(ap);
  const int kStations[] = {1, 5, 4, 6};
  const char *kVaps[] = {"4", "8", "4", "8"};

  std::atomic<int> failures{0};
  std::vector<std::string> errors(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      int a = t % 4;
      const char *ip = aps[a].c_str();
      std::string problem;
      for (int round = 0; round < 4 && problem.empty(); round++) {
        DevRecord rec;
        int r = GetDevInfo(ip, rec);
        if (r != 0)
          problem = "GetDevInfo " + std::to_string(r);
        else if (aps[a] != rec.m_dev_ip)
          problem = std::string("m_dev_ip ") + rec.m_dev_ip;
        else if (std::string(rec.m_dev_name) != "AP-" + aps[a])
          problem = rec.m_dev_name;
        else if (strcmp(rec.m_wlan_radio_num, kVaps[a]) != 0)
          problem = "radio num";

        std::unique_ptr<StaList> list(new StaList);
        memset(list.get(), 0, sizeof *list);
        r = GetDevStaList(ip, *list);
        if (problem.empty() && (r != 0 || list->m_sta_count != kStations[a]))
          problem = "stations " + std::to_string(r) + " " + std::to_string(list->m_sta_count);

        r = ProbeDevAndSetStatus(ip);
        if (problem.empty() && r != 0) problem = "probe " + std::to_string(r);
        std::string clock = "1217" + std::to_string(10 + t) + "002026";
        if (problem.empty() && t < 4 && SetDevTime(ip, clock.c_str()) != 0) problem = "SetDevTime";
      }
      if (!problem.empty()) {
        errors[t] = problem;
        failures++;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << testing::PrintToString(errors);
  for (const std::string &ap : aps) EXPECT_EQ(apsnmp::DevStatusOf(ap), "1");
  // Each clock SET reached the AP it was meant for, with its own thread's text.
  for (int t = 0; t < 4; t++) {
    std::string clock = "1217" + std::to_string(10 + t) + "002026";
    EXPECT_EQ(sim.sets(aps[t]),
              std::vector<std::string>(4, apsnmp::Oid("1.1.1.1.61.1") + "=s:" + clock))
        << aps[t];
  }
}

}  // namespace
