// netorchd firewall run line by line through the shell and with batches and
// direct starts: the same kernel state, command lines, standard output and
// error, on both iptables backends, with the IP and MAC filters as
// blacklists and as whitelists. The first run of a scene finds none of the
// rules that the per-WAN firewall deletes before it adds them (each -D is
// refused inside a batch); the second run finds them all, and in blacklist
// mode the mangle DROP of the link is only ever deleted.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "devbox.h"
#include "fw_runs.h"
#include "scene.h"

namespace {

using fw_runs::Run;
using fw_runs::Streams;

void expect_same_run(const Run &batched, const Run &alone) {
  EXPECT_EQ(batched.state, alone.state);
  EXPECT_EQ(batched.out, alone.out);
  EXPECT_EQ(batched.err, alone.err);
  EXPECT_EQ(batched.status, alone.status);
  EXPECT_EQ(batched.trace, alone.trace);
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
      fw_runs::Outcome alone = fw_runs::run_twice({"firewall"}, false, Streams::kApart);
      fw_runs::Outcome batched = fw_runs::run_twice({"firewall"}, true, Streams::kApart);
      {
        SCOPED_TRACE("fresh firewall");
        expect_same_run(batched.fresh, alone.fresh);
      }
      {
        SCOPED_TRACE("existing firewall");
        expect_same_run(batched.existing, alone.existing);
      }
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
