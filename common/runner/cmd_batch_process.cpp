// The batch's processes and captured output: the temporary files that feed
// a batch program and keep what it and the lines run alone write, starting
// and finishing those programs, and a queued line run alone with its
// output kept for its place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd_batch_internal.h"

namespace cmd_runner_parts {

namespace {

// An unlinked temporary file holding `text` (read from its start), or -1.
int temp_file(const std::string &text) {
  char path[] = "/tmp/.gw-batch-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(path);
  // Not on a standard descriptor the caller closed: output meant for it
  // would land in the file.
  fd = above_std(fd);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The whole of a temporary file, read from its start in as few reads as
// its size allows.
std::string read_all(int fd) {
  std::string text;
  struct stat st;
  size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  text.resize(size + 1);  // one more: a read of 0 ends it
  size_t done = 0;
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    if (done == text.size()) text.resize(text.size() + 4096);
    ssize_t n = read(fd, &text[done], text.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

// A file that keeps what a line writes until its place comes: a memory
// file, or on a kernel without them (before 3.17) an unlinked temporary
// file. -1 when neither can be made.
int capture_file() {
  int fd = above_std(memfd_create("gw-line", MFD_CLOEXEC));
  return fd >= 0 ? fd : temp_file("");
}

// Where a queued line run alone writes its standard output (1) or error
// (2), the process's own descriptors staying as they are: a capture file,
// kept for the line's place, put in `*capture`. A descriptor this process
// does not pass on stays closed for the line (-1), as the shell leaves it;
// one whose reader has gone is passed as it is, as nothing written there is
// read in any order, and the program then meets the broken pipe as line by
// line. Without a capture file the output goes out at once.
int line_stream(int fd, int *capture) {
  *capture = -1;
  if (!passed_on(fd)) return -1;
  if (reader_gone(fd)) return fd;
  *capture = capture_file();
  return *capture >= 0 ? *capture : fd;
}

}  // namespace

bool start_batch_program(const char *name, const std::vector<std::string> &args,
                         const std::string &input, BatchRun *run, bool split) {
  std::string path;
  if (find_program(name, &path) != 0) return false;
  run->in = temp_file(input);
  run->out = run->in < 0 ? -1 : temp_file("");
  run->err = run->out < 0 || !split ? -1 : temp_file("");
  if (run->out >= 0 && (!split || run->err >= 0) &&
      start_child(path, args, run->in, run->out, split ? run->err : run->out, &run->pid) == 0)
    return true;
  for (int fd : {run->in, run->out, run->err})
    if (fd >= 0) close(fd);
  *run = BatchRun();
  return false;
}

int finish_batch_program(BatchRun *run, std::string *output, bool block, std::string *error) {
  if (run->pid <= 0) return -1;
  int status = wait_child(run->pid, block);
  if (status == -2) return -2;
  if (output) *output = read_all(run->out);
  if (error && run->err >= 0) *error = read_all(run->err);
  for (int fd : {run->in, run->out, run->err})
    if (fd >= 0) close(fd);
  *run = BatchRun();
  return status;
}

void keep_for_place(unsigned long seq, std::string out, std::string err) {
  if (!out.empty() && !passed_on(1)) out.clear();
  if (!err.empty() && !passed_on(2)) err.clear();
  if (!out.empty() || !err.empty())
    g_scope.deferred.push_back({seq, std::move(out), std::move(err)});
}

namespace {

// Keeps what the line of place `seq` wrote to files `out` and `err` for
// that place, as keep_for_place does.
void keep_output(unsigned long seq, int out, int err) {
  keep_for_place(seq, out >= 0 ? read_all(out) : "", err >= 0 ? read_all(err) : "");
}

}  // namespace

int run_queued_alone(const QueuedLine &q) {
  int out_file, err_file;
  int out = line_stream(1, &out_file);
  int err = line_stream(2, &err_file);
  int status = run_line_alone(q.line.c_str(), out, err);
  keep_output(q.seq, out_file, err_file);
  for (int fd : {out_file, err_file})
    if (fd >= 0) close(fd);
  return status;
}

AloneRun::~AloneRun() {
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

bool start_queued_alone(const QueuedLine &q, AloneRun *run) {
  PlainLine plain;
  std::string path;
  if (!parse_plain_line(q.line.c_str(), &plain) || !starts_directly(plain) ||
      find_program(plain.argv[0], &path) != 0)
    return false;
  run->q = q;
  run->fds.out = line_stream(1, &run->out);
  run->fds.err = line_stream(2, &run->err);
  return open_redirects(plain.redirects, &run->fds) == 0 &&
         start_child(path, plain.argv, -1, run->fds.out, run->fds.err, &run->pid) == 0;
}

// A resource problem (status 4: another holder of the xtables lock, a busy
// kernel) says nothing of the line itself: the line then runs again alone.
int finish_queued_alone(AloneRun *run, int status) {
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 4)
    return run_queued_alone(run->q);
  if (status != -1) status = as_shell_status(status, run->fds.err);
  keep_output(run->q.seq, run->out, run->err);
  return status;
}

}  // namespace cmd_runner_parts
