#include "fw_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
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

// The rules without counters: all that lines of iptables change.
std::string rules_state() {
  std::string rules;
  devbox::run("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'", &rules);
  return rules;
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

// The same for cmd_probe and its lines. The statuses: the probe's, and that
// of each line whose answer is read (-C) with the line.
int run_lines(const std::vector<std::string> &lines, Streams streams, Run *run) {
  devbox::clear_logs();
  std::vector<const char *> argv = {CMD_PROBE, "/tmp/fw.status", "--batch"};
  for (const std::string &line : lines) argv.push_back(line.c_str());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t before = devbox::next_pid();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(streams == Streams::kApart ? "/tmp/fw.out" : "/tmp/fw.all",
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = streams == Streams::kApart ? open("/tmp/fw.err", O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                         : dup(out);
    if (out < 0 || err < 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2) _exit(126);
    close(out);
    close(err);
    execv(argv[0], const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cmd_probe status " << status;
  // Less the probe itself and next_pid's child.
  int processes = devbox::next_pid() - before - 2;
  read_messages(streams, run);
  // A line the batch queues returns 0 at once: the statuses that tell are
  // those of the lines whose answer is read (-C), and the probe's own.
  std::vector<std::string> statuses = devbox::text_lines(run->status);
  run->status = "cmd_probe " + std::to_string(WEXITSTATUS(status)) + "\n";
  size_t n = 0;
  for (const std::string &line : lines) {
    if (line[0] == '=') continue;  // a message of the probe's own has no status
    if (line.find(" -C ") != std::string::npos)
      run->status += line + ": " + (n < statuses.size() ? statuses[n] : "none") + "\n";
    n++;
  }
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

// Both runs of a pair, `one` being a run and `state` what it left.
Outcome run_pair(bool batched_and_direct, const Around &around,
                 const std::function<int(Run *)> &one, std::string (*state)()) {
  if (around.before) around.before();
  EXPECT_TRUE(scene::set_runner(batched_and_direct));
  Outcome outcome;
  int n = 0;
  for (Run *run : {&outcome.fresh, &outcome.existing}) {
    outcome.processes += one(run);
    if (around.after) around.after(n);
    run->state = state();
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
  return run_pair(
      batched_and_direct, around, [&](Run *run) { return run_words(words, streams, run); },
      scene::kernel_state);
}

Outcome run_lines_twice(const std::vector<std::string> &lines, bool batched_and_direct,
                        Streams streams, const Around &around) {
  // The tables the lines use, emptied at once (also of their chains).
  EXPECT_EQ(devbox::run("printf '*filter\\nCOMMIT\\n*nat\\nCOMMIT\\n*mangle\\nCOMMIT\\n' |"
                        " /usr/sbin/iptables-restore"),
            0);
  return run_pair(
      batched_and_direct, around, [&](Run *run) { return run_lines(lines, streams, run); },
      rules_state);
}

}  // namespace fw_runs
