// The tc batch: the queued tc lines as one "tc -force -batch", and each
// line's messages in its place.
#include <stdio.h>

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
// comes before a marker's message belongs to the line before it, and the
// markers whose message came tell how far tc got. The messages of a line go
// where its error output goes.
const char kTcMarker[] = "x";
const char kTcMarkerMessage[] = "Object \"x\" is unknown, try \"tc help\".\n";

}  // namespace

void start_tc(const std::vector<QueuedLine> &lines, size_t from, BatchRun *run) {
  std::string input;
  for (size_t i = from; i < lines.size(); i++) input += lines[i].args + "\n" + kTcMarker + "\n";
  start_batch_program("tc", {"tc", "-force", "-batch", "-"}, input, run);
}

namespace {

// Lines left after a stop that run alone rather than as one more batch.
const size_t kAloneAtMost = 2;

// Keeps the messages of a tc batch started at line `from` for the places
// of their lines and returns how many lines it finished: those whose
// marker's message came. What came after the last marker belongs to the
// line it was on when it stopped early, and is not kept.
size_t take_tc_output(const std::vector<QueuedLine> &lines, size_t from,
                      const std::string &output) {
  auto keep = [&lines](size_t i, std::string *text) {
    const QueuedLine &q = lines[i];
    if (q.err_to == 1)
      keep_for_place(q.seq, std::move(*text), "");
    else if (q.err_to == 2)
      keep_for_place(q.seq, "", std::move(*text));
    text->clear();
  };
  std::string pending;
  size_t line = from;  // the line whose messages come now
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view text(output.data() + pos, end - pos);
    pos = end;
    unsigned n = 0;
    if (text == kTcMarkerMessage) {
      if (line < lines.size()) keep(line++, &pending);
    } else if (sscanf(std::string(text).c_str(), "Command failed -:%u", &n) != 1) {
      // A line's own failure is told by its message; "Command failed" is
      // the batch's own word.
      pending += text;
    }
  }
  // All done: whatever tc printed after the last marker is the last line's.
  if (line == lines.size() && !pending.empty()) keep(lines.size() - 1, &pending);
  return line - from;
}

}  // namespace

// tc stops at a line it cannot read (an argument it cannot parse ends it)
// and the lines after it never run. How far it got, its markers show, also
// when it was killed or its end cannot be learnt (the wait failed): its
// status is not needed. The line it was on runs alone, as nothing tells
// that it was done (one it cannot read fails alone as in the batch), and
// the rest is batched again, or runs alone when only a few are left. Only a
// tc that never started has every line run alone.
void finish_tc(const std::vector<QueuedLine> &lines, BatchRun *run) {
  size_t from = 0;
  for (;;) {
    bool started = run->pid > 0;
    std::string output;
    finish_batch_program(run, &output);
    if (!started) break;
    from += take_tc_output(lines, from, output);
    if (from == lines.size()) return;
    run_queued_alone(lines[from++]);
    if (lines.size() - from <= kAloneAtMost) break;
    start_tc(lines, from, run);
  }
  for (; from < lines.size(); from++) run_queued_alone(lines[from]);
}

}  // namespace cmd_runner_parts
