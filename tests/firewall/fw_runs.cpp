#include "fw_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "devbox.h"
#include "scene.h"

namespace fw_runs {

namespace {

// A run's messages (in /tmp/fw.out and /tmp/fw.err, or /tmp/fw.all) and
// statuses (/tmp/fw.status).
void read_messages(Streams streams, Run *run) {
  if (streams == Streams::kApart) {
    run->out = devbox::as_device_shell(devbox::read_file("/tmp/fw.out"));
    run->err = devbox::as_device_shell(devbox::read_file("/tmp/fw.err"));
  } else if (streams == Streams::kMerged) {
    run->merged = devbox::as_device_shell(devbox::read_file("/tmp/fw.all"));
  }
  run->status = devbox::read_file("/tmp/fw.status");
}

// Returns the processes netorchd started, itself included.
int run_words(const std::vector<std::string> &words, Streams streams, Run *run) {
  devbox::clear_logs();
  std::string cmd = "{ rm -f /tmp/fw.status;";
  // netorchd starts as from a shell, with SIGPIPE at its default: this
  // process ignores it (the database client library does so), and an
  // ignored signal would stay ignored in what it starts.
  for (const std::string &word : words)
    cmd += " env --default-signal=PIPE " + std::string(NETORCHD_BIN) + " " + word + "; echo " +
           word + " $? >>/tmp/fw.status;";
  if (streams == Streams::kReaderGone) {
    // A FIFO opened for reading and writing takes no wait; once that only
    // reader is closed, descriptor 5 is a pipe whose reader has gone.
    cmd =
        "rm -f /tmp/fw.pipe && mkfifo /tmp/fw.pipe && exec 4<>/tmp/fw.pipe 5>/tmp/fw.pipe 4<&- "
        "&& " +
        cmd + " } >&5 2>&5";
  } else {
    cmd += streams == Streams::kApart ? " } >/tmp/fw.out 2>/tmp/fw.err" : " } >/tmp/fw.all 2>&1";
  }
  pid_t before = devbox::next_pid();
  EXPECT_EQ(devbox::run(cmd), 0) << cmd;
  // Less the probe itself and the shell of the run.
  int processes = devbox::next_pid() - before - 2;
  read_messages(streams, run);
  return processes;
}

// Builds the layout, or puts back the one built for the key and the backend
// in use: its fifty lines take longer than a restore (it adds only rules,
// all of which iptables-save shows).
void lay_out(const std::string &key) {
  static std::map<std::string, std::string> built;
  if (key.empty()) {
    scene::build_layout(true);
    return;
  }
  const std::string backend = devbox::output_of("readlink /etc/alternatives/iptables");
  auto it = built.find(key + "\n" + backend);
  if (it == built.end()) {
    scene::build_layout(true);
    built[key + "\n" + backend] = devbox::output_of("iptables-save");
    return;
  }
  std::string out;
  EXPECT_TRUE(devbox::write_file("/tmp/fw-layout", it->second) &&
              devbox::run("/usr/sbin/iptables-restore </tmp/fw-layout", &out) == 0)
      << out;
}

// Both runs of a pair, `one` being a run.
Outcome run_pair(bool batched_and_direct, const Around &around,
                 const std::function<int(Run *)> &one) {
  if (around.before) around.before();
  EXPECT_TRUE(scene::set_runner(batched_and_direct));
  Outcome outcome;
  int n = 0;
  for (Run *run : {&outcome.fresh, &outcome.existing}) {
    outcome.processes += one(run);
    if (around.after) around.after(n);
    run->state = scene::kernel_state();
    run->trace = devbox::shell_lines();
    n++;
  }
  return outcome;
}

}  // namespace

const char *name_of(Streams streams) {
  return streams == Streams::kApart    ? "streams apart"
         : streams == Streams::kMerged ? "streams merged"
                                       : "reader gone";
}

Outcome run_twice(const std::vector<std::string> &words, bool batched_and_direct, Streams streams,
                  const Around &around) {
  scene::reset_kernel();
  lay_out(around.layout_key);
  return run_pair(batched_and_direct, around,
                  [&](Run *run) { return run_words(words, streams, run); });
}

}  // namespace fw_runs
