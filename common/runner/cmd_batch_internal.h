// What the files of CmdBatch share among themselves (cmd_runner.h says what
// a batch promises). By job:
//   cmd_batch.cpp          the queues (queue_of), CmdBatch, run_line, the
//                          ordered output (write_in_order, write_deferred)
//                          and flush_batches
//   cmd_batch_process.cpp  temporary and capture files, starting and
//                          finishing the batch programs, a queued line run
//                          alone
//   rule_forms.cpp         the model of the rules in place (rule_forms.h)
//   cmd_batch_ahead.cpp    the read of the rules in place and the deletes
//                          that go first
//   cmd_batch_restore.cpp  the restore and the follow-up of one that failed
//   cmd_batch_tc.cpp       the tc batch
#ifndef GW_CMD_BATCH_INTERNAL_H
#define GW_CMD_BATCH_INTERNAL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "cmd_runner_internal.h"
#include "rule_forms.h"

namespace cmd_runner_parts {

// ---- The queues: the iptables tables (kTables), then tc

enum { TC_QUEUE = TABLE_COUNT, QUEUE_COUNT };

// What the rules in place showed a delete that may go first
// (QueuedLine::delete_check); any other line stays NOT_CHECKED.
enum class DeleteCheck : unsigned char { NOT_CHECKED, MAY_FIND_A_RULE, FINDS_NOTHING };

struct QueuedLine {
  std::string line;       // as run alone
  std::string args;       // as the batch reads it
  char command = 0;       // of an iptables line: A, D, N ... (RuleForm::command)
  int err_to = 2;         // where its error output goes: 2, 1 (2>&1) or 0 (/dev/null)
  unsigned long seq = 0;  // its place among the lines of the batch
  DeleteCheck delete_check = DeleteCheck::NOT_CHECKED;
};

// What a line of a batch wrote on standard output and error while the
// batch was sent: written out in the order of the lines once it is sent,
// as line by line they would have been.
struct Deferred {
  unsigned long seq;
  std::string out, err;
};

// The CmdBatch scope of one thread: queues, places and kept output.
struct BatchScope {
  int depth = 0;
  pid_t owner = 0;  // the process whose scope it is
  std::vector<QueuedLine> queue[QUEUE_COUNT];
  std::vector<int> order;  // queues in the order of their first line
  unsigned long next_seq = 0;
  std::vector<Deferred> deferred;
};

// The calling thread's: lines of other threads never join its queues.
extern thread_local BatchScope g_scope;

// A queued iptables line and its table, in the order the restore gets them.
struct TableLine {
  int table;
  const QueuedLine *q;
};

// A delete removes a rule only when one that equals it is there: it may be
// refused where the lines before it went in.
inline bool is_delete(const QueuedLine &q) { return q.command == 'D'; }

// ---- Batch processes and captured output (cmd_batch_process.cpp)

// A batch program started and not yet waited for.
struct BatchRun {
  pid_t pid = 0;  // 0: none started
  int in = -1;    // its input, a temporary file
  int out = -1;   // its output, a temporary file
  int err = -1;   // its error, a temporary file of its own; -1: with its output
};

// Starts a batch program with `input` on its standard input, its output and
// error going to a temporary file (with `split`, one for each); false when
// it could not start.
bool start_batch_program(const char *name, const std::vector<std::string> &args,
                         const std::string &input, BatchRun *run, bool split = false);
// Waits for a started batch program (with `block` false: only if it has
// ended); `output` and `error` (when wanted) get what it wrote (all of it in
// `output` when the two went to one file). The wait status, -1 when none
// was started, -2 when it still runs.
int finish_batch_program(BatchRun *run, std::string *output, bool block = true,
                         std::string *error = nullptr);

// Keeps what the program of the line of place `seq` wrote on standard
// output and error for that place (see Deferred). Text for a stream this
// process does not pass on is dropped: the program would have had none.
void keep_for_place(unsigned long seq, std::string out, std::string err);
// Runs a queued line alone while its batch is sent; what it writes on
// standard output and error is kept for its place (see Deferred). Returns
// its status.
int run_queued_alone(const QueuedLine &q);

// A queued line started alone and not yet waited for; what it writes goes
// to two capture files, kept for its place as with run_queued_alone.
struct AloneRun {
  QueuedLine q;  // a copy: the queue may grow meanwhile
  pid_t pid = 0;
  int out = -1, err = -1;
  LineFds fds;  // where its output and error go, after its redirections
  AloneRun() = default;
  AloneRun(const AloneRun &) = delete;
  AloneRun &operator=(const AloneRun &) = delete;
  ~AloneRun();
};

// Starts queued line `q` alone without waiting; false when it cannot start
// that way (nothing ran: run_queued_alone runs it).
bool start_queued_alone(const QueuedLine &q, AloneRun *run);
// Keeps what a line started alone wrote, once it ended with wait status
// `status`, and returns the line's status as run_queued_alone does.
int finish_queued_alone(AloneRun *run, int status);

// ---- Marks
//
// Every "*table ... COMMIT" section of a restore removes and makes empty
// chains of the runner's own, its marks ("gwmark-PID-N"), committed with
// the section: after a restore that fails without naming a line, the marks
// in place tell which of its sections went in (cmd_batch_restore.cpp).

struct Mark {
  int table = -1;  // -1: none
  std::string name;
};

// A mark name this process has not used before.
std::string new_mark_name();
// Whether `name` is a mark's.
bool is_mark(const std::string &name);
// Whether `name` is a mark left by a process that no longer runs.
bool is_stale_mark(const std::string &name);

// ---- The rules in place and the deletes that go first (cmd_batch_ahead.cpp)

// What the read of the rules in place found and left, for the restore.
struct InPlace {
  bool read = false;        // `rules` holds what the read showed
  ChainRules rules;         // marks left out
  std::vector<Mark> stale;  // marks of processes that no longer run
  std::vector<Mark> made;   // the marks the read made, committed before the restore
};

// Called once line `queue.back()` joined table queue `t`.
void note_table_line(int t);
// Moves the deletes ahead on now and then while lines are queued.
void poll_ahead_while_queuing();
// Ends the read of the rules in place and the deletes that go first, and
// tells what the read found; the batch's record of them is forgotten.
void finish_ahead(InPlace *in_place);
// Forgets a parent's read and deletes in a child made by fork().
void forget_inherited_ahead();

// ---- The restore (cmd_batch_restore.cpp)

// Sends the queued lines of every table in one restore, starting from what
// the read found and left.
void flush_tables(const std::vector<TableLine> &all, const InPlace &in_place);

// ---- tc (cmd_batch_tc.cpp)

// Starts "tc -force -batch" on lines [from, end) (run->pid stays 0 when
// it cannot start).
void start_tc(const std::vector<QueuedLine> &lines, size_t from, BatchRun *run);
// Waits for the batch started on all of `lines`, keeps each line's
// messages for its place and runs what the batch did not get to: tc stops
// at a line it cannot read (which then fails alone as in the batch) and
// when killed. The line it stopped on with no word of it runs again alone,
// unless it
// names its object (a qdisc by handle, the root qdisc it deletes, a class
// by classid, a filter by priority and handle) and one tc process shows
// the object as the line leaves it (there, or gone for a delete) while the
// lines before it do not show it so already: then it went in, once and
// without a message. A line that names no object (a filter without a
// handle) may so run twice; one whose object was so already before the
// batch and that no line before it names counts as gone in, its refusal
// printed only where tc printed it before it stopped.
void finish_tc(const std::vector<QueuedLine> &lines, BatchRun *run);

}  // namespace cmd_runner_parts

#endif
