// The restore: the queued table lines as one "iptables-restore --noflush",
// sent again from after a line it refuses, and the follow-up of a restore
// that fails without naming a line.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_batch_internal.h"

namespace cmd_runner_parts {

namespace {

// A delete moved to the head of its table's lines: it may go first and a
// rule in place could be the one it takes.
bool may_find_a_rule(const TableLine &l) {
  return l.q->delete_check == DeleteCheck::MAY_FIND_A_RULE;
}

// The line an iptables-restore complaint names, 0 when none does: "line N
// failed" (a line refused while read), "Error occurred at line: N" (a line
// it could not parse) and, from the nf_tables backend, "line N: RULE_APPEND
// failed (Invalid argument): ..." (a change the kernel refused at COMMIT).
unsigned restore_failed_line(const std::string &output) {
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view l(output.data() + pos, end - pos);
    pos = end + 1;
    for (const char *marker : {"line ", "Error occurred at line: "}) {
      for (size_t at = l.find(marker); at != std::string_view::npos; at = l.find(marker, at + 1)) {
        size_t digits = at + strlen(marker), stop = digits;
        while (stop < l.size() && isdigit(static_cast<unsigned char>(l[stop]))) stop++;
        if (stop == digits || stop - digits > 9) continue;
        std::string_view after = l.substr(stop);
        bool named = marker[0] == 'E' || after.compare(0, 7, " failed") == 0 ||
                     (at == 0 && after.compare(0, 2, ": ") == 0 &&
                      after.find(" failed") != std::string_view::npos);
        if (named) return static_cast<unsigned>(strtoul(l.data() + digits, nullptr, 10));
      }
    }
  }
  return 0;
}

// What one restore of lines [from, to) did.
struct RestoreOutcome {
  enum Kind {
    DONE,            // every line went in
    LINE_REFUSED,    // `at` was refused; the sections before its own stand
    SECTION_FAILED,  // the section that starts at `at` failed as a whole;
                     // the sections before it stand
    NOT_STARTED,     // it did not start: nothing changed
    UNKNOWN,         // it ran and failed without naming a line, or its end
                     // could not be learnt
  } kind;
  size_t at = 0;
};

// Each table's lines go into "*table ... COMMIT" sections, and a delete
// starts a section of its own: every COMMIT commits its section, so a
// refused line leaves the sections before its own in place and nothing of
// them is ever sent twice. `section_start[i]` is the first line of the
// section that holds line i (same indexing as `lines`).
RestoreOutcome restore_lines(const std::vector<TableLine> &lines, size_t from, size_t to,
                             std::vector<size_t> *section_start) {
  std::string input;
  // The input's line numbers (from 1) to indexes of `lines`; headers and
  // COMMITs map to the first line of their section, marked as such.
  struct At {
    size_t index;
    bool whole_section;
  };
  std::vector<At> at_input = {{0, true}};  // line 0 is never named
  size_t sections = 0;
  for (size_t i = from; i < to; i++) {
    bool new_table = i == from || lines[i].table != lines[i - 1].table;
    // The deletes moved to the head of a table share one section.
    bool after_ahead = !new_table && may_find_a_rule(lines[i]) && may_find_a_rule(lines[i - 1]);
    if (new_table || (is_delete(*lines[i].q) && !after_ahead)) {
      if (i > from) {
        input += "COMMIT\n";
        at_input.push_back({(*section_start)[i - 1], true});
      }
      input += std::string("*") + kTables[lines[i].table] + "\n";
      at_input.push_back({i, true});
      sections++;
    }
    (*section_start)[i] =
        at_input.back().whole_section ? at_input.back().index : (*section_start)[i - 1];
    input += lines[i].q->args + "\n";
    at_input.push_back({i, false});
  }
  input += "COMMIT\n";
  at_input.push_back({(*section_start)[to - 1], true});

  BatchRun run;
  std::string output, error;
  if (!start_batch_program("iptables-restore", {"iptables-restore", "--noflush"}, input, &run,
                           true))
    return {RestoreOutcome::NOT_STARTED};
  // It started: an end that cannot be learnt (the wait failed) may have
  // left any number of sections in place.
  int status = finish_batch_program(&run, &output, true, &error);
  if (status == -1) return {RestoreOutcome::UNKNOWN};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The lines that would print while read run alone (see queue_of): this
    // is what no one foresaw. It goes out in the place of the restore's last
    // line, on the stream it was written to.
    keep_for_place(lines[to - 1].q->seq, std::move(output), std::move(error));
    return {RestoreOutcome::DONE};
  }
  // A refused line runs again alone and prints its own complaint.
  unsigned n = restore_failed_line(error + output);
  if (n == 0 || n >= at_input.size()) return {RestoreOutcome::UNKNOWN};
  const At &failed = at_input[n];
  return {failed.whole_section ? RestoreOutcome::SECTION_FAILED : RestoreOutcome::LINE_REFUSED,
          failed.index};
}

// ---- What a restore that failed without naming a line left
//
// Each "*table ... COMMIT" section goes in whole or not at all, and in
// order: both backends commit at each COMMIT. A restore that fails leaves
// the sections before one in place, and that one and those after it not.
// When it does not say where (it was killed, complained in a form not
// known here, or its end could not be learnt), the rules in place tell:
// the rules read before the batch, moved on by every line that went in
// since, equal those read now after the right number of sections. Only
// the chains the restore's lines may change are compared: another
// program's change elsewhere says nothing of the restore.
//
// Every place (the start of a section, or the end) whose rules are alike
// is a candidate, and while no other program changes those chains the
// earliest candidate is never after the right place. Where the earliest
// holds exactly the rules now (all of its rules are saved forms, equal
// word for word), going on from it leaves what the lines one by one leave,
// whether or not it is the right place. Otherwise, where more than one
// place is alike, iptables -C tells whether a rule the lines added is the
// one in its place, and the first place that all of them show exactly (or
// the only one they do not rule out) is taken. Where nothing tells,
// nothing is sent again.

// How iptables -C saw the rules the lines added at one place.
enum class Checked { EXACTLY, UNKNOWN, RULED_OUT };

// Whether rule `form` (a line's, of chain `key` "table chain") is in place
// now, by "iptables -t TABLE -C CHAIN ...": 1 yes, 0 no, -1 not known.
int in_place_now(const std::string &key, const RuleForm &form) {
  size_t space = key.find(' ');
  std::vector<std::string> args = {"iptables", "-t", key.substr(0, space), "-C",
                                   key.substr(space + 1)};
  for (std::string_view w : words_of(form.words)) args.emplace_back(w);
  BatchRun check;
  if (!start_batch_program("iptables", args, "", &check)) return -1;
  int status = finish_batch_program(&check, nullptr);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return WEXITSTATUS(status) == 0 ? 1 : 0;
}

// Whether the rules `model` holds at one place are exactly those `now`
// holds, in the chains of `chains`, where they are alike but not exactly:
// each rule a line added there must be in place (iptables -C), and be the
// only rule of its chain that it could be. `asked` keeps the answers, by
// chain and rule.
Checked check_place(const ChainRules &model, const ChainRules &now, const ChainSet &chains,
                    std::map<std::string, int> *asked) {
  Checked checked = Checked::EXACTLY;
  for (const auto &kv : model) {
    if (!chains.has(kv.first)) continue;
    auto there = now.find(kv.first);
    if (there == now.end()) continue;  // an empty built-in chain
    const std::vector<RuleForm> &rules = there->second;
    for (size_t i = 0; i < kv.second.size(); i++) {
      const RuleForm &m = kv.second[i];
      if (m.exact) continue;
      if (m.any) {
        checked = Checked::UNKNOWN;
        continue;
      }
      auto answer = asked->emplace(kv.first + '\n' + m.words, 0);
      if (answer.second) answer.first->second = in_place_now(kv.first, m);
      if (answer.first->second == 0) return Checked::RULED_OUT;
      bool only = answer.first->second == 1;
      for (const RuleForm &r : rules)
        if (only && r.words != rules[i].words && !certainly_differ(m, r)) only = false;
      if (!only) checked = Checked::UNKNOWN;
    }
  }
  return checked;
}

// Where the sections in place end, for a restore of lines [from, to) that
// failed without naming a line: `before` holds the rules before it. `to`
// when all went in; SIZE_MAX when the rules in place do not tell, with
// `*surely_in` the place before which they show every section went in.
size_t find_what_went_in(const std::vector<TableLine> &lines, size_t from, size_t to,
                         const std::vector<size_t> &section_start, const ChainRules &before,
                         size_t *surely_in) {
  *surely_in = from;
  BatchRun read;
  std::string saved;
  if (!start_batch_program("iptables-save", {"iptables-save"}, "", &read)) return SIZE_MAX;
  int status = finish_batch_program(&read, &saved);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return SIZE_MAX;
  const ChainRules now = chain_rules(saved);
  ChainSet chains;
  for (size_t i = from; i < to; i++) chains.add_line(lines[i].table, rule_form(lines[i].q->args));
  // Calls `at` with each place and the rules there, in order, until it
  // returns false or no later place can be: a line that could not have
  // gone in ends them.
  auto each_place = [&](auto at) {
    ChainRules rules = before;
    for (size_t i = from;; i++) {
      if ((i == to || section_start[i] == i) && !at(i, rules)) return;
      if (i == to || !apply_line(&rules, lines[i].table, lines[i].q->args)) return;
    }
  };
  std::vector<size_t> alike;
  bool first_exact = false;
  each_place([&](size_t i, const ChainRules &rules) {
    Alike a = same_rules(rules, now, chains);
    if (a == Alike::NO) return true;
    alike.push_back(i);
    first_exact = alike.size() == 1 && a == Alike::EXACTLY;
    return !first_exact;
  });
  if (alike.empty()) return SIZE_MAX;
  *surely_in = alike[0];
  if (first_exact || alike.size() == 1) return alike[0];
  // Rare: iptables itself compares the rules the lines added.
  *surely_in = from;
  std::map<std::string, int> asked;
  size_t taken = SIZE_MAX, next = 0;
  bool told = true;
  each_place([&](size_t i, const ChainRules &rules) {
    if (i != alike[next]) return true;
    next++;
    Checked c = check_place(rules, now, chains, &asked);
    if (c == Checked::RULED_OUT) return next < alike.size();
    if (taken != SIZE_MAX) {  // an earlier place is not ruled out either
      told = false;
      return false;
    }
    *surely_in = taken = i;
    return c == Checked::UNKNOWN && next < alike.size();
  });
  return told ? taken : SIZE_MAX;
}

// Sends the queued lines of every table in one restore. A refused line runs
// alone, with its own message and effect, and the rest goes in again from
// the line after it: what was committed is never sent twice.
class TableFlush {
 public:
  TableFlush(const std::vector<TableLine> &all, const ChainRules *rules_before);
  void run();

 private:
  void mark(size_t from, size_t to) {
    for (size_t i = from; i < to; i++) went_in_[i] = true;
  }
  bool alone(size_t i) {
    bool ok = run_queued_alone(*lines_[i].q) == 0;
    went_in_[i] = ok;
    return ok;
  }
  void each_alone(size_t from, size_t to) {
    for (size_t i = from; i < to; i++) alone(i);
  }
  ChainRules rules_before(size_t upto) const;
  size_t after_unknown(size_t from, size_t to, const std::vector<size_t> &section_start);

  std::vector<TableLine> lines_;
  // Which of `lines_` went in, for a restore that fails without naming a
  // line.
  std::vector<bool> went_in_;
  const ChainRules *rules_before_;  // null: not read
};

TableFlush::TableFlush(const std::vector<TableLine> &all, const ChainRules *rules_before)
    : rules_before_(rules_before) {
  // Each table's lines are one run of `all`. The deletes that found
  // nothing already ran; those that may find a rule open their table's
  // lines, in their order.
  for (size_t from = 0, to; from < all.size(); from = to) {
    to = from;
    while (to < all.size() && all[to].table == all[from].table) to++;
    for (size_t i = from; i < to; i++)
      if (may_find_a_rule(all[i])) lines_.push_back(all[i]);
    for (size_t i = from; i < to; i++)
      if (all[i].q->delete_check == DeleteCheck::NOT_CHECKED) lines_.push_back(all[i]);
  }
  went_in_.resize(lines_.size());
}

// The rules in place before line `upto`: those read before the batch,
// moved on by every line before it that went in.
ChainRules TableFlush::rules_before(size_t upto) const {
  ChainRules rules = *rules_before_;
  for (size_t i = 0; i < upto; i++)
    if (went_in_[i]) apply_line(&rules, lines_[i].table, lines_[i].q->args);
  return rules;
}

// A restore of [from, to) failed without naming a line: the sections in
// place are found, the first one not in place runs alone. The place to go
// on from, or SIZE_MAX when nothing tells: then no line is sent again, and
// each line from the first not known to be in place is named on standard
// error, in its place among the lines' messages.
size_t TableFlush::after_unknown(size_t from, size_t to, const std::vector<size_t> &section_start) {
  size_t surely_in = from;
  size_t went = !rules_before_ ? SIZE_MAX
                               : find_what_went_in(lines_, from, to, section_start,
                                                   rules_before(from), &surely_in);
  if (went == SIZE_MAX) {
    mark(from, surely_in);
    syslog(LOG_ERR, "iptables-restore failed without naming a line; %zu lines not sent again",
           lines_.size() - surely_in);
    for (size_t i = surely_in; i < lines_.size(); i++)
      g_batches.deferred.push_back(
          {lines_[i].q->seq, "",
           "iptables-restore did not tell which lines went in; not sent again: " +
               lines_[i].q->line + "\n"});
    return went;
  }
  mark(from, went);
  size_t end = went;
  while (end < to && (end == went || section_start[end] != end)) end++;
  each_alone(went, end);
  return end;
}

void TableFlush::run() {
  std::vector<size_t> section_start(lines_.size());
  size_t start = 0;
  bool one_by_one = false;
  while (start < lines_.size()) {
    if (one_by_one) {
      one_by_one = !alone(start++);
      continue;
    }
    RestoreOutcome r = restore_lines(lines_, start, lines_.size(), &section_start);
    switch (r.kind) {
      case RestoreOutcome::DONE:
        return;
      case RestoreOutcome::NOT_STARTED:
        each_alone(start, lines_.size());
        return;
      case RestoreOutcome::UNKNOWN:
        start = after_unknown(start, lines_.size(), section_start);
        if (start == SIZE_MAX) return;
        continue;
      case RestoreOutcome::SECTION_FAILED: {
        // Nothing of the section went in; its lines run alone.
        mark(start, r.at);
        size_t end = r.at + 1;
        while (end < lines_.size() && section_start[end] == r.at) end++;
        each_alone(r.at, end);
        start = end;
        continue;
      }
      case RestoreOutcome::LINE_REFUSED:
        break;
    }
    size_t bad = r.at, first = section_start[bad];
    mark(start, first);
    // The lines of the refused line's own section before it did not go in
    // (at most those since the last delete): once more, or alone.
    if (bad > first) {
      std::vector<size_t> inner(lines_.size());
      RestoreOutcome again = restore_lines(lines_, first, bad, &inner);
      if (again.kind == RestoreOutcome::DONE) {
        mark(first, bad);
      } else if (again.kind == RestoreOutcome::UNKNOWN) {
        // One section: it went in whole or not at all.
        if (after_unknown(first, bad, inner) == SIZE_MAX) return;
      } else {
        each_alone(first, bad);
      }
    }
    alone(bad);
    // Refused at once: the lines after it are often refused too (a match
    // this kernel lacks, one per row). They run on their own until one goes
    // in, then the rest is batched again.
    one_by_one = bad == start;
    start = bad + 1;
  }
}

}  // namespace

void flush_tables(const std::vector<TableLine> &all, const ChainRules *rules_before) {
  TableFlush(all, rules_before).run();
}

}  // namespace cmd_runner_parts
