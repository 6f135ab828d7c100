#include "fw_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "devbox.h"
#include "scene.h"

namespace fw_runs {

namespace {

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
  run->state = scene::kernel_state();
  if (streams == Streams::kApart) {
    run->out = devbox::as_device_shell(devbox::read_file("/tmp/fw.out"));
    run->err = devbox::as_device_shell(devbox::read_file("/tmp/fw.err"));
  } else if (streams == Streams::kMerged) {
    run->merged = devbox::as_device_shell(devbox::read_file("/tmp/fw.all"));
  }
  run->status = devbox::read_file("/tmp/fw.status");
  run->trace = devbox::shell_lines();
  return processes;
}

}  // namespace

const char *name_of(Streams streams) {
  return streams == Streams::kApart    ? "streams apart"
         : streams == Streams::kMerged ? "streams merged"
                                       : "reader gone";
}

Outcome run_twice(const std::vector<std::string> &words, bool batched_and_direct, Streams streams,
                  const std::function<void()> &other_programs) {
  scene::reset_kernel();
  scene::build_layout(true);
  if (other_programs) other_programs();
  EXPECT_TRUE(scene::set_runner(batched_and_direct));
  Outcome outcome;
  for (Run *run : {&outcome.fresh, &outcome.existing})
    outcome.processes += run_words(words, streams, run);
  return outcome;
}

}  // namespace fw_runs
