// The restore: the queued table lines as one "iptables-restore --noflush",
// sent again from after a line it refuses, and followed up from the marks
// its sections leave when it fails without naming a line.
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_batch_internal.h"

namespace cmd_runner_parts {

namespace {

const char kMarkPrefix[] = "gwmark-";

std::atomic<unsigned long> g_marks_made{0};

}  // namespace

std::string new_mark_name() {
  return kMarkPrefix + std::to_string(my_pid()) + "-" + std::to_string(++g_marks_made);
}

bool is_mark(const std::string &name) {
  return name.compare(0, sizeof kMarkPrefix - 1, kMarkPrefix) == 0;
}

// A mark of this process is never stale: another thread may be sending it.
bool is_stale_mark(const std::string &name) {
  if (!is_mark(name)) return false;
  char *end;
  long pid = strtol(name.c_str() + sizeof kMarkPrefix - 1, &end, 10);
  if (*end != '-' || pid <= 0 || pid == my_pid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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

// This runner's mark in place in each table ("" none).
using Marks = std::array<std::string, TABLE_COUNT>;

// One "*table ... COMMIT" section: lines [first, end) of one table (none in
// a section that only removes a mark), the marks it removes before them and
// the one it makes after them ("" none). Made after the lines, a mark
// cannot be taken by a line that removes every empty chain of its table.
struct Section {
  int table;
  size_t first, end;
  std::vector<std::string> remove;
  std::string make;
};

// What a line of the restore's input is, for a complaint that names it.
struct InputLine {
  enum Kind { SECTION, LINE, MARK } kind;
  size_t section;
  size_t line = 0;   // LINE: the index of the queued line
  std::string mark;  // MARK: its name
  InputLine(Kind k, size_t s, size_t l = 0, std::string m = "")
      : kind(k), section(s), line(l), mark(std::move(m)) {}
};

// What one restore did.
struct Outcome {
  enum Kind {
    DONE,         // every section went in
    REFUSED,      // line `line` of section `section` was refused
    NOT_IN,       // section `section` did not go in, as a whole (its header
                  // or COMMIT named, or a restore that failed without
                  // naming a line stopped there); those before it went in
    MARK_FAILED,  // section `section` did not go in: its line for mark
                  // `mark` was refused (another program removed or made it)
    NOT_STARTED,  // nothing changed
    NOT_KNOWN,    // it failed without naming a line, and the marks in
                  // place do not tell how far it got
  } kind;
  size_t section = 0, line = 0;
  std::string mark;
  Outcome(Kind k, size_t s = 0, size_t l = 0, std::string m = "")
      : kind(k), section(s), line(l), mark(std::move(m)) {}
};

// Sends the queued lines of every table in one restore (see
// cmd_runner.h for what it promises).
//
// Each table's lines go into "*table ... COMMIT" sections, and a delete
// starts a section of its own: every COMMIT commits its section, so a
// refused line leaves the sections before its own in place, and nothing of
// them is ever sent twice. A restore that fails without naming a line
// (killed, a complaint of a form not known here, an end that cannot be
// learnt) leaves some first sections in place, and no way to tell how many
// from the rules: two places can always leave the same rules. So each
// section removes its table's mark and makes a new one, committed with it,
// and the marks in place afterwards tell exactly how far the restore got:
// every place leaves marks of its own. Where a table's mark was in place
// before the restore, its last section needs to make none; any other
// table's last mark is removed by a short section at the end. The state
// before the first section differs from the state after the last only
// through a mark that was in place before: the read of the rules in place
// makes them (see cmd_batch_ahead.cpp), and a restore after another keeps
// the marks the one before left.
class TableFlush {
 public:
  TableFlush(const std::vector<TableLine> &all, const InPlace &in_place);
  void run();

 private:
  // Runs queued line `i` alone; whether it went in.
  bool run_alone(size_t i) { return run_queued_alone(*lines_[i].q) == 0; }
  void run_alone(size_t from, size_t to) {
    for (size_t i = from; i < to; i++) run_alone(i);
  }
  void send_range(size_t from, size_t to, bool last);
  std::vector<Section> sections_of(size_t from, size_t to, bool last, bool keep_last) const;
  Outcome send(size_t from, size_t to, bool last);
  bool read_marks(Marks *now) const;
  void name_lines_not_sent(size_t from);

  std::vector<TableLine> lines_;
  Marks marks_;  // this runner's marks in place, as far as known
  std::vector<Mark> stale_;
  std::set<std::string> names_;    // every mark this flush made or planned
  std::vector<Section> sections_;  // of the restore last sent
  bool given_up_ = false;
};

TableFlush::TableFlush(const std::vector<TableLine> &all, const InPlace &in_place)
    : stale_(in_place.stale) {
  for (const Mark &m : in_place.made) {
    marks_[m.table] = m.name;
    names_.insert(m.name);
  }
  // Each table's lines are one run of `all`. The deletes that found
  // nothing already ran; those that may find a rule open their table's
  // lines, in their order. The tables that hold a mark go last: their last
  // sections can then remove it without making another, and no place of
  // the restore is without a mark but its end.
  std::vector<TableLine> marked;
  for (size_t from = 0, to; from < all.size(); from = to) {
    to = from;
    while (to < all.size() && all[to].table == all[from].table) to++;
    std::vector<TableLine> &into = marks_[all[from].table].empty() ? lines_ : marked;
    for (size_t i = from; i < to; i++)
      if (may_find_a_rule(all[i])) into.push_back(all[i]);
    for (size_t i = from; i < to; i++)
      if (all[i].q->delete_check == DeleteCheck::NOT_CHECKED) into.push_back(all[i]);
  }
  lines_.insert(lines_.end(), marked.begin(), marked.end());
}

// The sections of a restore of lines [from, to). With `last`, no mark is
// left at its end; otherwise the marks it leaves are the next one's. With
// `keep_last`, a table whose mark was in place makes none in its last
// section.
std::vector<Section> TableFlush::sections_of(size_t from, size_t to, bool last,
                                             bool keep_last) const {
  std::vector<Section> sections;
  for (size_t i = from; i < to; i++) {
    bool new_table = i == from || lines_[i].table != lines_[i - 1].table;
    // The deletes moved to the head of a table share one section.
    bool after_ahead = !new_table && may_find_a_rule(lines_[i]) && may_find_a_rule(lines_[i - 1]);
    if (new_table || (is_delete(*lines_[i].q) && !after_ahead))
      sections.push_back({lines_[i].table, i, i, {}, {}});
    sections.back().end = i + 1;
  }
  Marks marks = marks_;
  for (size_t s = 0; s < sections.size(); s++) {
    Section &section = sections[s];
    const int t = section.table;
    if (!marks[t].empty()) section.remove.push_back(marks[t]);
    bool last_of_table = std::none_of(sections.begin() + s + 1, sections.end(),
                                      [t](const Section &o) { return o.table == t; });
    marks[t] = last && keep_last && last_of_table && !marks_[t].empty() ? "" : new_mark_name();
    section.make = marks[t];
  }
  if (last) {
    for (int t = 0; t < TABLE_COUNT; t++)
      if (!marks[t].empty()) sections.push_back({t, to, to, {marks[t]}, {}});
  }
  // Marks of runners that no longer run go with the first section of
  // their table, if there is one.
  for (const Mark &m : stale_) {
    auto in_table = [&m](const Section &o) { return o.table == m.table; };
    auto first = std::find_if(sections.begin(), sections.end(), in_table);
    if (first != sections.end()) first->remove.insert(first->remove.begin(), m.name);
  }
  return sections;
}

// Sends lines [from, to) in one restore, and learns how far it got.
Outcome TableFlush::send(size_t from, size_t to, bool last) {
  // The marks in place after each number of sections: those of two places
  // must differ, or a restore that stops without a word could not be told
  // apart there. Only the first and the last place can be alike, where no
  // mark was in place before; then every table makes and removes marks.
  std::vector<Marks> after;
  for (bool keep_last : {true, false}) {
    sections_ = sections_of(from, to, last, keep_last);
    after.assign(1, marks_);
    for (const Section &s : sections_) {
      Marks m = after.back();
      m[s.table] = s.make;
      after.push_back(m);
    }
    std::vector<Marks> sorted = after;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) break;
  }
  for (const Section &s : sections_)
    if (!s.make.empty()) names_.insert(s.make);

  std::string input;
  std::vector<InputLine> at_input = {InputLine(InputLine::SECTION, 0)};  // line 0 is never named
  for (size_t s = 0; s < sections_.size(); s++) {
    const Section &section = sections_[s];
    input += std::string("*") + kTables[section.table] + "\n";
    at_input.emplace_back(InputLine::SECTION, s);
    for (const std::string &m : section.remove) {
      input += "-X " + m + "\n";
      at_input.emplace_back(InputLine::MARK, s, 0, m);
    }
    for (size_t i = section.first; i < section.end; i++) {
      input += lines_[i].q->args + "\n";
      at_input.emplace_back(InputLine::LINE, s, i);
    }
    if (!section.make.empty()) {
      input += "-N " + section.make + "\n";
      at_input.emplace_back(InputLine::MARK, s, 0, section.make);
    }
    input += "COMMIT\n";
    at_input.emplace_back(InputLine::SECTION, s);
  }

  BatchRun run;
  std::string output, error;
  if (!start_batch_program("iptables-restore", {"iptables-restore", "--noflush"}, input, &run,
                           true))
    return Outcome(Outcome::NOT_STARTED);
  int status = finish_batch_program(&run, &output, true, &error);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    marks_ = after.back();
    // The lines that would print while read run alone (see queue_of): this
    // is what no one foresaw. It goes out in the place of the restore's last
    // line, on the stream it was written to.
    if (to > from) keep_for_place(lines_[to - 1].q->seq, std::move(output), std::move(error));
    return Outcome(Outcome::DONE);
  }
  // A named line: the sections before its own went in.
  unsigned n = status == -1 ? 0 : restore_failed_line(error + output);
  if (n > 0 && n < at_input.size()) {
    const InputLine &named = at_input[n];
    marks_ = after[named.section];
    switch (named.kind) {
      case InputLine::LINE:
        return Outcome(Outcome::REFUSED, named.section, named.line);
      case InputLine::MARK:
        return Outcome(Outcome::MARK_FAILED, named.section, 0, named.mark);
      case InputLine::SECTION:
        return Outcome(Outcome::NOT_IN, named.section);
    }
  }
  // It ran, and its end or the line it stopped at is not known: the marks
  // in place tell.
  Marks now;
  if (read_marks(&now)) {
    auto place = std::find(after.begin(), after.end(), now);
    if (place != after.end() && std::find(place + 1, after.end(), now) == after.end()) {
      marks_ = now;
      size_t went_in = static_cast<size_t>(place - after.begin());
      if (went_in == sections_.size()) return Outcome(Outcome::DONE);
      return Outcome(Outcome::NOT_IN, went_in);
    }
  }
  return Outcome(Outcome::NOT_KNOWN);
}

// This flush's marks in place now, by one read; false when it cannot be
// had.
bool TableFlush::read_marks(Marks *now) const {
  BatchRun read;
  std::string saved;
  if (!start_batch_program("iptables-save", {"iptables-save"}, "", &read)) return false;
  int status = finish_batch_program(&read, &saved);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  Marks marks;
  int table = -1;
  for (size_t pos = 0; pos < saved.size();) {
    size_t end = saved.find('\n', pos);
    if (end == std::string::npos) end = saved.size();
    std::string_view l(saved.data() + pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l[0] == '*') {
      table = table_index(l.substr(1));
    } else if (!l.empty() && l[0] == ':' && table >= 0) {
      std::string chain(l.substr(1, l.find(' ') - 1));
      if (!names_.count(chain)) continue;
      if (!marks[table].empty()) return false;  // no place leaves two
      marks[table] = chain;
    }
  }
  *now = marks;
  return true;
}

// Where it cannot be told what went in, no line is sent again: each line
// from `from` on is named on standard error in its place.
void TableFlush::name_lines_not_sent(size_t from) {
  given_up_ = true;
  syslog(LOG_ERR, "iptables-restore failed without naming a line; %zu lines not sent again",
         lines_.size() - from);
  for (size_t i = from; i < lines_.size(); i++)
    g_scope.deferred.push_back(
        {lines_[i].q->seq, "",
         "iptables-restore did not tell which lines went in; not sent again: " + lines_[i].q->line +
             "\n"});
}

// Sends lines [from, to): batched, sent again after a line refused (which
// runs alone) and after a restore that stopped (whose first section not in
// runs alone). With `last`, the marks are all removed at the end.
void TableFlush::send_range(size_t from, size_t to, bool last) {
  size_t start = from;
  bool one_by_one = false;
  int mark_failures = 0;
  while (!given_up_) {
    bool marks_left = last && std::any_of(marks_.begin(), marks_.end(),
                                          [](const std::string &m) { return !m.empty(); });
    if (start >= to && !marks_left) return;
    if (one_by_one && start < to) {
      one_by_one = !run_alone(start++);
      continue;
    }
    Outcome r = send(start, to, last);
    stale_.clear();  // sent: they went, or were not there to go
    switch (r.kind) {
      case Outcome::DONE:
        return;
      case Outcome::NOT_STARTED:
        run_alone(start, to);
        return;
      case Outcome::NOT_KNOWN:
        name_lines_not_sent(start);
        return;
      case Outcome::MARK_FAILED: {
        // Another program removed a mark this one meant to remove, or made
        // one of its names: the section goes again without that mark, or
        // with a new one; its lines run alone if that does not help.
        const Section &s = sections_[r.section];
        if (marks_[s.table] == r.mark) marks_[s.table].clear();
        if (++mark_failures > 2) {
          run_alone(s.first, s.end);
          if (s.end > s.first) start = s.end;
        } else if (s.end > s.first) {
          start = s.first;
        }
        continue;
      }
      case Outcome::NOT_IN: {
        // The section that did not go in runs alone: the restore may have
        // stopped at it.
        const Section &s = sections_[r.section];
        run_alone(s.first, s.end);
        if (s.end > s.first) start = s.end;
        if (s.first == s.end) start = to;  // only marks were left to remove
        continue;
      }
      case Outcome::REFUSED:
        break;
    }
    const Section &s = sections_[r.section];
    size_t bad = r.line, first = s.first;
    // The lines of the refused line's own section before it did not go in
    // (at most those since the last delete): once more, then it alone.
    if (bad > first) send_range(first, bad, false);
    if (given_up_) return;
    run_alone(bad);
    // Refused at once: the lines after it are often refused too (a match
    // this kernel lacks, one per row). They run on their own until one goes
    // in, then the rest is batched again.
    one_by_one = bad == start;
    start = bad + 1;
  }
}

void TableFlush::run() { send_range(0, lines_.size(), true); }

}  // namespace

void flush_tables(const std::vector<TableLine> &all, const InPlace &in_place) {
  TableFlush(all, in_place).run();
}

}  // namespace cmd_runner_parts
