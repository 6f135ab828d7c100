// Runs of netorchd on the per-WAN firewall of the scene (tests/bench/scene.h),
// or of command lines in one batch scope of cmd_probe, with one of the
// command runner's two ways, for tests that compare them: line by line
// through the shell, or with batches and direct starts. Each pair of runs
// starts afresh (for netorchd from a freshly built layout: fresh firewall)
// and runs once more on what the first run left (existing firewall).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fw_runs {

// Where a run's standard output and error go: two files, or one file for
// both (their interleaving then counts too), or a pipe whose reader has gone
// before the run starts (whoever asked for the run went away; nothing is
// kept).
enum class Streams { kApart, kMerged, kReaderGone };

const char *name_of(Streams streams);

// What one run left: the kernel state (scene::kernel_state), its messages
// with the shell's name as on the gateway, the exit status of each word and
// the command trace.
struct Run {
  std::string state;
  std::string out, err;  // Streams::kApart (both empty for kReaderGone)
  std::string merged;    // Streams::kMerged
  std::string status;    // "<word> <status>" per word (lines: see run_lines_twice)
  std::vector<std::string> trace;
};

struct Outcome {
  Run fresh, existing;
  int processes = 0;  // started over both runs
};

// What happens besides the runs of a pair, each if given.
struct Around {
  // Once the kernel is reset (and the layout built): what other programs
  // put in the tables.
  std::function<void()> before;
  // After run 0 (fresh) or 1 (existing), before what it left is read.
  std::function<void(int run)> after;
  // For netorchd runs: when not empty, the layout is built once for this
  // key (the rows it reads) and backend, and put back with one restore
  // after that.
  std::string layout_key;
};

// Resets the kernel, builds the layout (its messages dropped), calls
// `around.before`, switches the runner and runs `netorchd <word>` for each
// word in turn, twice.
Outcome run_twice(const std::vector<std::string> &words, bool batched_and_direct, Streams streams,
                  const Around &around = Around());
// Empties the filter, nat and mangle tables, calls `around.before`,
// switches the runner and runs `lines` through run_cmd inside one batch
// scope of cmd_probe, twice. The kernel state is that of iptables alone
// (iptables-save); the status holds the probe's exit status and that of
// each line whose answer is read (-C): a line the batch queues returns 0 at
// once.
Outcome run_lines_twice(const std::vector<std::string> &lines, bool batched_and_direct,
                        Streams streams, const Around &around = Around());

}  // namespace fw_runs
