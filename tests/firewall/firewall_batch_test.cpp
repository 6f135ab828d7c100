// netorchd firewall run line by line through the shell and with batches and
// direct starts: the same kernel state, command lines, standard output and
// error, on both iptables backends, with the IP and MAC filters as
// blacklists and as whitelists. The first run of a scene finds none of the
// rules that the per-WAN firewall deletes before it adds them (each -D is
// refused inside a batch); the second run finds them all, and in blacklist
// mode the mangle DROP of the link is only ever deleted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devbox.h"
#include "fw_runs.h"
#include "scene.h"

namespace {

using fw_runs::Run;
using fw_runs::Streams;

// The scene, set up once per test process: its network cannot be made twice.
bool scene_ready() {
  static const bool ready = scene::set_up_network() && scene::write_configuration(true) &&
                            scene::create_rule_tables() && scene::fill_demo_tables();
  return ready;
}

void expect_same_run(const Run &batched, const Run &alone) {
  EXPECT_EQ(batched.state, alone.state);
  EXPECT_EQ(batched.out, alone.out);
  EXPECT_EQ(batched.err, alone.err);
  EXPECT_EQ(batched.status, alone.status);
  EXPECT_EQ(batched.trace, alone.trace);
}

TEST(FirewallBatch, SameKernelStateLinesAndOutputEitherWay) {
  DEVBOX_REQUIRED();
  ASSERT_TRUE(scene_ready());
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

// A stand-in's start for the programs netorchd starts: when netorchd started
// it (not the test building the layout), the mask of the signals it ignores
// goes to /tmp/ignored.
const char kNoteIgnoredSignals[] =
    "#!/bin/sh\n"
    "p=$PPID\n"
    "while [ \"$p\" -gt 1 ]; do\n"
    "  read pid name state p rest </proc/$p/stat\n"
    "  [ \"$name\" = '(netorchd)' ] || continue\n"
    "  while read key mask; do [ \"$key\" = SigIgn: ] && echo $mask >>/tmp/ignored; done"
    " </proc/$$/status\n"
    "  break\n"
    "done\n";

// Whoever started a rebuild may go away while it runs: netorchd's output is
// then a pipe whose reader has gone. The rebuild must still go to its end,
// leaving the rules and the status of a run that had a reader, either way
// the runner works; and the programs it starts (directly, or through the
// shell line by line) still get SIGPIPE at its default, so that they meet a
// broken pipe as from a shell: the database client library ignores it in
// netorchd. The stand-ins cost time; one backend shows the signals.
TEST(FirewallBatch, ARunWhoseReaderHasGoneGoesToItsEnd) {
  DEVBOX_REQUIRED();
  ASSERT_TRUE(scene_ready());
  const char *const noted[] = {"iptables-restore", "tc"};
  unlink("/tmp/ignored");
  for (const char *backend : {"nft", "legacy"}) {
    ASSERT_TRUE(devbox::use_iptables_backend(backend));
    const bool note = strcmp(backend, "nft") == 0;
    for (const char *program : noted) {
      const std::string path = std::string("/usr/local/sbin/") + program;
      if (note) {
        ASSERT_TRUE(devbox::write_file(
            path, std::string(kNoteIgnoredSignals) + "exec /usr/sbin/" + program + " \"$@\"\n",
            0755));
      } else {
        unlink(path.c_str());
      }
    }
    for (bool batched : {false, true}) {
      SCOPED_TRACE(std::string(backend) + (batched ? ", batched" : ", line by line"));
      fw_runs::Outcome read = fw_runs::run_twice({"firewall"}, batched, Streams::kApart);
      fw_runs::Outcome gone = fw_runs::run_twice({"firewall"}, batched, Streams::kReaderGone);
      for (auto runs : {std::make_pair(&gone.fresh, &read.fresh),
                        std::make_pair(&gone.existing, &read.existing)}) {
        SCOPED_TRACE(runs.first == &gone.fresh ? "fresh firewall" : "existing firewall");
        EXPECT_EQ(runs.first->status, runs.second->status);
        EXPECT_EQ(runs.first->trace, runs.second->trace);
        EXPECT_TRUE(runs.first->state == runs.second->state)
            << "rules and shaping differ from a run with a reader";
      }
      EXPECT_NE(read.fresh.out, "");  // there was something to write
    }
  }
  const std::vector<std::string> ignored = devbox::text_lines(devbox::read_file("/tmp/ignored"));
  EXPECT_FALSE(ignored.empty());
  for (const std::string &mask : ignored)
    EXPECT_EQ(strtoull(mask.c_str(), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
  devbox::use_iptables_backend("nft");
}

}  // namespace
