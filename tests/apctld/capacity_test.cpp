// apctld with many APs and little memory: its address space grows with
// the threads' stacks, not with one malloc arena per thread, and under an
// address-space limit that leaves room for only a few threads it keeps
// running, says which threads it could not start, and takes the APs that
// did not fit on a later heartbeat once room is free again.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apctld_rig.h"
#include "devbox.h"
#include "testdb.h"

using namespace apctld_test;
using apsnmp::MacOf;
using apsnmp::SimAp;

namespace {

long VmSizeKb(pid_t pid) {
  std::istringstream in(devbox::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

std::vector<std::string> Addresses(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// simap arguments: these APs, each sending a heartbeat every 300 ms.
std::vector<std::string> Aps(const std::vector<std::string> &ips) {
  std::vector<std::string> args;
  for (const std::string &ip : ips)
    for (const char *a : {"--ap", ip.c_str(), "--vaps", "4", "--heartbeat-ms", "300"})
      args.push_back(a);
  return args;
}

size_t CountEvents(const std::vector<std::string> &ips, const char *type) {
  std::vector<std::string> e = Events();
  size_t n = 0;
  for (const std::string &ip : ips)
    n += std::count(e.begin(), e.end(), ip + "+" + MacOf(ip) + "+" + type) > 0;
  return n;
}

class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override { APCTLD_SETUP(); }
  Daemon daemon_;
};

TEST_F(CapacityTest, AddressSpaceGrowsWithStacksNotArenas) {
  // Each of these threads allocates; with an arena per thread the
  // reservations alone would pass 1 GiB.
  const std::vector<std::string> ips = Addresses(101, 24);
  SimAp sim(Aps(ips));
  ASSERT_TRUE(daemon_.Start());
  ASSERT_TRUE(WaitUntil([&] { return CountEvents(ips, "1") == ips.size(); }, 60000))
      << CountEvents(ips, "1") << " of " << ips.size() << " managed";
  EXPECT_TRUE(WaitUntil([&] { return daemon_.threads() == 1 + 24; }, 10000))
      << "main and one loop per AP, not " << daemon_.threads();
  EXPECT_LT(VmSizeKb(daemon_.pid()), 512 * 1024);
}

TEST_F(CapacityTest, ThreadsThatDoNotFitWaitForTheirNextHeartbeat) {
  // 256 MiB stacks, and an address space with room for four of them (and
  // for the malloc arenas): a fifth thread cannot start.
  const long kStackMiB = 256;
  const std::string stacks =
      "APCTLD_THREAD_STACK_KB=\"" + std::to_string(kStackMiB * 1024) + "\"\n";
  ASSERT_TRUE(daemon_.Start(stacks));
  long base_kb = VmSizeKb(daemon_.pid());
  daemon_.Stop();
  ASSERT_GT(base_kb, 0);
  long limit = (base_kb + 4 * kStackMiB * 1024 + 224 * 1024) * 1024L;

  const std::vector<std::string> first = Addresses(111, 4), second = Addresses(121, 4);
  ASSERT_TRUE(daemon_.Start(stacks, true, limit));
  std::unique_ptr<SimAp> first_sim(new SimAp(Aps(first)));
  ASSERT_TRUE(WaitUntil([&] { return CountEvents(first, "1") == first.size(); }, 30000))
      << CountEvents(first, "1") << " of the first four managed";

  SimAp second_sim(Aps(second));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !DaemonSyslog("Cannot create ThreadFunc_RecvHeart").empty() ||
               !DaemonSyslog("out of memory").empty();
      },
      20000))
      << "no thread was refused; the limit left room for more";
  sleep(1);  // a few more heartbeats of the second four, each refused
  EXPECT_TRUE(daemon_.alive());
  EXPECT_EQ(CountEvents(second, "1"), 0u) << "no room for a loop of the second four";

  // The first four go away; their loops end, and the second four are taken
  // up by their next heartbeats.
  first_sim.reset();
  EXPECT_TRUE(WaitUntil([&] { return CountEvents(second, "1") == second.size(); }, 60000))
      << CountEvents(second, "1") << " of the second four managed";
  EXPECT_EQ(CountEvents(first, "0"), first.size());
  EXPECT_TRUE(daemon_.alive()) << daemon_.output();
}

}  // namespace
