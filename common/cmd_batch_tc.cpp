// The tc batch: the queued tc lines as one "tc -force -batch", and each
// line's messages in its place.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_batch_internal.h"

namespace cmd_runner_parts {

namespace {

// tc goes on past a failing line (-force) and tells which one failed after
// its messages, but prints the warnings of lines that go in (the kernel's
// "quantum of class ... is big") with no hint of their line. So a marker
// line, which tc refuses with a message known here, follows each line: what
// comes before a marker's message belongs to the line before it. The
// messages of a line go where its error output goes.
const char kTcMarker[] = "x";
const char kTcMarkerMessage[] = "Object \"x\" is unknown, try \"tc help\".\n";

}  // namespace

void start_tc(const std::vector<QueuedLine> &lines, BatchRun *run) {
  std::string input;
  for (const QueuedLine &q : lines) input += q.args + "\n" + kTcMarker + "\n";
  start_batch_program("tc", {"tc", "-force", "-batch", "-"}, input, run);
}

void finish_tc(const std::vector<QueuedLine> &lines, BatchRun *run) {
  std::string output;
  if (finish_batch_program(run, &output) == -1) {
    for (const QueuedLine &q : lines) run_queued_alone(q);
    return;
  }
  auto keep = [&lines](size_t i, std::string *text) {
    const QueuedLine &q = lines[std::min(i, lines.size() - 1)];
    if (!text->empty() && q.err_to != 0)
      g_batches.deferred.push_back(q.err_to == 1 ? Deferred{q.seq, std::move(*text), ""}
                                                 : Deferred{q.seq, "", std::move(*text)});
    text->clear();
  };
  std::string pending;
  size_t line = 0;  // the line whose messages come now
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view text(output.data() + pos, end - pos);
    pos = end;
    unsigned n = 0;
    if (text == kTcMarkerMessage) {
      keep(line, &pending);
    } else if (sscanf(std::string(text).c_str(), "Command failed -:%u", &n) == 1) {
      if (n % 2 == 0) line++;  // after a marker; a line's own failure is told by its message
    } else {
      pending += text;
    }
  }
  keep(line, &pending);
}

}  // namespace cmd_runner_parts
