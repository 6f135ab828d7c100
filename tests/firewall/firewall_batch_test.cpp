// netorchd firewall run line by line through the shell and with batches and
// direct starts: the same kernel state and the same command lines, on both
// iptables backends. The first run of a scene finds none of the rules that
// the per-WAN firewall deletes before it adds them (each -D is refused
// inside a batch); the second run finds them all.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devbox.h"
#include "scene.h"

namespace {

struct Outcome {
  std::string state;
  std::vector<std::string> trace;
  int processes = 0;
};

// Two runs of `netorchd firewall` on a freshly built layout.
Outcome run_firewall_twice(bool batched_and_direct) {
  scene::reset_kernel();
  scene::build_layout();
  EXPECT_TRUE(scene::set_runner(batched_and_direct));
  devbox::clear_logs();
  Outcome outcome;
  for (int run = 0; run < 2; run++) {
    pid_t before = devbox::next_pid();
    EXPECT_EQ(devbox::run(std::string(NETORCHD_BIN) + " firewall >/dev/null 2>&1"), 0);
    outcome.processes += devbox::next_pid() - before - 1;
    outcome.state += scene::kernel_state();
  }
  outcome.trace = devbox::shell_lines();
  return outcome;
}

TEST(FirewallBatch, SameKernelStateAndLinesEitherWay) {
  DEVBOX_REQUIRED();
  ASSERT_TRUE(scene::set_up_network() && scene::write_configuration(true) &&
              scene::create_rule_tables() && scene::fill_demo_tables());
  for (const char *backend : {"nft", "legacy"}) {
    SCOPED_TRACE(backend);
    ASSERT_TRUE(scene::use_backend(backend));
    Outcome alone = run_firewall_twice(false);
    Outcome batched = run_firewall_twice(true);
    EXPECT_EQ(batched.state, alone.state);
    EXPECT_EQ(batched.trace, alone.trace);
    EXPECT_LT(batched.processes * 2, alone.processes);
    // The scene is not empty: every feature left its mark.
    for (const char *mark :
         {"-A wan_urlfilter", "-A wan_ipfilter", "-A wan_macfilter", "-A wan1_portfw",
          "-A wan1_dmz", "-A user_behavior", "-A wan1_qos_rule",
          "-A POSTROUTING -o eth1 -j MASQUERADE", "class htb 40:51", "link1: 1"})
      EXPECT_NE(alone.state.find(mark), std::string::npos) << mark;
  }
  scene::use_backend("nft");
}

}  // namespace
