// netorchd firewall run line by line through the shell and with batches and
// direct starts: the same kernel state, command lines, standard output and
// error, on both iptables backends, with the IP and MAC filters as
// blacklists and as whitelists. The first run of a scene finds none of the
// rules that the per-WAN firewall deletes before it adds them (each -D is
// refused inside a batch); the second run finds them all, and in blacklist
// mode the mangle DROP of the link is only ever deleted.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devbox.h"
#include "scene.h"

namespace {

struct Run {
  std::string state, out, err;
};

struct Outcome {
  Run fresh, existing;
  std::vector<std::string> trace;
  int processes = 0;
};

// The shell names itself by the path the recording wrapper runs it by; on
// the gateway it is "sh".
std::string as_device_shell(std::string text) {
  const std::string sandbox = "/usr/bin/dash: ";
  for (size_t pos; (pos = text.find(sandbox)) != std::string::npos;)
    text.replace(pos, sandbox.size(), "sh: ");
  return text;
}

// Two runs of `netorchd firewall` on a freshly built layout.
Outcome run_firewall_twice(bool batched_and_direct) {
  scene::reset_kernel();
  scene::build_layout();
  EXPECT_TRUE(scene::set_runner(batched_and_direct));
  devbox::clear_logs();
  Outcome outcome;
  for (Run *run : {&outcome.fresh, &outcome.existing}) {
    pid_t before = devbox::next_pid();
    EXPECT_EQ(devbox::run(std::string(NETORCHD_BIN) + " firewall >/tmp/fw.out 2>/tmp/fw.err"), 0);
    outcome.processes += devbox::next_pid() - before - 1;
    run->state = scene::kernel_state();
    run->out = devbox::read_file("/tmp/fw.out");
    run->err = as_device_shell(devbox::read_file("/tmp/fw.err"));
  }
  outcome.trace = devbox::shell_lines();
  return outcome;
}

void expect_same_run(const Run &batched, const Run &alone) {
  EXPECT_EQ(batched.state, alone.state);
  EXPECT_EQ(batched.out, alone.out);
  EXPECT_EQ(batched.err, alone.err);
}

TEST(FirewallBatch, SameKernelStateLinesAndOutputEitherWay) {
  DEVBOX_REQUIRED();
  ASSERT_TRUE(scene::set_up_network() && scene::write_configuration(true) &&
              scene::create_rule_tables() && scene::fill_demo_tables());
  const std::string firewall_conf = devbox::read_file("/var/config/firewall.conf");
  const struct {
    const char *name;
    const char *ip_mode, *mac_mode;  // IPPORTFILTER_ENABLED, MACFILTER_ENABLED
    bool drop;                       // the link's mangle DROP is added
  } modes[] = {
      {"blacklists", "2", "2", false},
      {"whitelists", "1", "1", true},
  };
  for (const auto &mode : modes) {
    SCOPED_TRACE(mode.name);
    std::string conf = firewall_conf;
    for (const auto &kv : {std::make_pair("IPPORTFILTER_ENABLED=\"2\"", mode.ip_mode),
                           std::make_pair("MACFILTER_ENABLED=\"2\"", mode.mac_mode)}) {
      size_t at = conf.find(kv.first);
      ASSERT_NE(at, std::string::npos);
      conf.replace(at, strlen(kv.first),
                   std::string(kv.first).substr(0, strlen(kv.first) - 2) + kv.second + "\"");
    }
    ASSERT_TRUE(devbox::write_file("/var/config/firewall.conf", conf));
    for (const char *backend : {"nft", "legacy"}) {
      SCOPED_TRACE(backend);
      ASSERT_TRUE(devbox::use_iptables_backend(backend));
      Outcome alone = run_firewall_twice(false);
      Outcome batched = run_firewall_twice(true);
      {
        SCOPED_TRACE("fresh firewall");
        expect_same_run(batched.fresh, alone.fresh);
      }
      {
        SCOPED_TRACE("existing firewall");
        expect_same_run(batched.existing, alone.existing);
      }
      EXPECT_EQ(batched.trace, alone.trace);
      EXPECT_LT(batched.processes * 2, alone.processes);
      // The scene is not empty: every feature left its mark.
      for (const char *mark :
           {"-A wan_urlfilter", "-A wan_ipfilter", "-A wan_macfilter", "-A wan1_portfw",
            "-A wan1_dmz", "-A user_behavior", "-A wan1_qos_rule",
            "-A POSTROUTING -o eth1 -j MASQUERADE", "class htb 40:51", "link1: 1"})
        EXPECT_NE(alone.existing.state.find(mark), std::string::npos) << mark;
      EXPECT_EQ(alone.existing.state.find("-A FORWARD -o eth1 -j DROP") != std::string::npos,
                mode.drop);
      // The refused deletes of the fresh run have their messages.
      EXPECT_NE(alone.fresh.err.find("does a matching rule exist"), std::string::npos)
          << alone.fresh.err;
    }
  }
  devbox::use_iptables_backend("nft");
  devbox::write_file("/var/config/firewall.conf", firewall_conf);
}

}  // namespace
