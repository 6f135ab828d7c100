// Runs command lines through run_cmd in a process of its own, so that the
// runner's settings (read once per process) are what /etc/gateway.conf holds
// at its start. Used by cmd_runner_test.
//
//   cmd_probe STATUS_FILE [--close FDS] [--batch] [--read-line] LINE...
//   cmd_probe --report-fds FILE
//
// With PROBE_NO_MEMFD in the environment, memfd_create fails as on an
// older kernel; with PROBE_MERGED, standard error goes where standard
// output goes, as in a service's log; with PROBE_NO_WAIT, SIGCHLD is
// ignored, so that no wait for a child learns its end (waitpid fails once
// it ended). --close closes the descriptors of the comma-separated list (of
// 0, 1, 2) before the lines run, as a daemon that closed them would; one
// followed by x ("1x") is marked close-on-exec instead. --batch runs the
// lines inside one batch scope; --read-line runs each through
// run_cmd_read_line instead of run_cmd. A line "@CMD" is no line of the
// runner: CMD runs through system(), as another process would change
// something while the batch is open. A line "=1TEXT" or "=2TEXT" is a
// message of the program's own, TEXT and a newline on standard output or
// error. A line "~1TEXT" or "~2TEXT" is printed through stdio (TEXT and a
// newline on stdout or stderr) and left there unflushed, as a program's
// printf before its own message. A line "!" ends the probe there with
// exit(0), inside its scope. The status of each line, one a line (after
// --read-line followed by a space and the line read), goes to STATUS_FILE.
//
// Signal handling of the caller, set before the lines run: PROBE_IGNORE and
// PROBE_BLOCK list signal numbers ("13,15") that the probe ignores or blocks.
// With PROBE_PENDING, the probe appends at its end one line to STATUS_FILE
// telling whether SIGPIPE is pending for its thread and for the process:
// "pending: thread 0 process 1".
//
// --report-fds is a program for the lines to start: it appends what its
// descriptors 0, 1 and 2 name ("0=/dev/null 1=pipe 2=closed") as one line to
// FILE, then writes "out" on 1 and "err" on 2.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>

#include "cmd_runner.h"

namespace {

// As on a kernel before 3.17: memfd_create fails with ENOSYS, for the probe
// and what it starts.
bool without_memory_files() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

int report_fds(const char *path) {
  // Looked at before anything is opened here, which could take a free number.
  std::string text;
  for (int fd = 0; fd < 3; fd++) {
    char link[32], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    std::string name = n < 0 ? "closed" : strncmp(target, "pipe:", 5) == 0 ? "pipe" : target;
    text += (fd ? " " : "") + std::to_string(fd) + "=" + name;
  }
  text += '\n';
  int report = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (report < 0 || write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return 2;
  close(report);
  bool out = write(1, "out\n", 4) == 4;
  bool err = write(2, "err\n", 4) == 4;
  return out && err ? 0 : 1;
}

// Ignores or blocks each signal of a list of numbers ("13,15").
void set_signals(const char *list, bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (const char *p = list; p && *p;) {
    char *end;
    long n = strtol(p, &end, 10);
    if (end == p) break;
    if (block)
      sigaddset(&set, static_cast<int>(n));
    else
      signal(static_cast<int>(n), SIG_IGN);
    p = *end == ',' ? end + 1 : end;
  }
  if (block) sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Whether SIGPIPE is in the pending set of /proc/self/task/<tid>/status's
// field `field` ("SigPnd": the thread's own, "ShdPnd": the process's).
int pipe_pending(const char *field) {
  std::ifstream status("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, strlen(field) + 1, std::string(field) + ":") != 0) continue;
    unsigned long long bits = strtoull(line.c_str() + strlen(field) + 1, nullptr, 16);
    return static_cast<int>((bits >> (SIGPIPE - 1)) & 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "--report-fds") == 0) return argc == 3 ? report_fds(argv[2]) : 2;
  if (getenv("PROBE_NO_MEMFD") && !without_memory_files()) return 2;
  if (getenv("PROBE_MERGED") && dup2(1, 2) != 2) return 2;
  if (getenv("PROBE_NO_WAIT")) signal(SIGCHLD, SIG_IGN);
  set_signals(getenv("PROBE_IGNORE"), false);
  set_signals(getenv("PROBE_BLOCK"), true);
  FILE *statuses = fopen(argv[1], "we");
  if (!statuses) return 2;
  int first = 2;
  if (argc > 3 && strcmp(argv[2], "--close") == 0) {
    for (const char *p = argv[3]; *p; p++) {
      if (*p < '0' || *p > '2') continue;
      if (p[1] == 'x')
        fcntl(*p - '0', F_SETFD, FD_CLOEXEC);
      else
        close(*p - '0');
    }
    first = 4;
  }
  std::unique_ptr<CmdBatch> batch;
  bool read_line = false;
  if (argc > first && strcmp(argv[first], "--batch") == 0) {
    batch.reset(new CmdBatch);
    first++;
  }
  if (argc > first && strcmp(argv[first], "--read-line") == 0) {
    read_line = true;
    first++;
  }
  for (int i = first; i < argc; i++) {
    if (argv[i][0] == '=' && (argv[i][1] == '1' || argv[i][1] == '2')) {
      write_in_order(argv[i][1] - '0', "%s\n", argv[i] + 2);
      continue;
    }
    if (argv[i][0] == '~' && (argv[i][1] == '1' || argv[i][1] == '2')) {
      fprintf(argv[i][1] == '1' ? stdout : stderr, "%s\n", argv[i] + 2);
      continue;
    }
    if (strcmp(argv[i], "!") == 0) {
      fflush(statuses);
      exit(0);
    }
    if (argv[i][0] == '@') {
      fprintf(statuses, "%d\n", system(argv[i] + 1));
      continue;
    }
    if (read_line) {
      char text[600];
      int status = run_cmd_read_line(text, sizeof text, "%s", argv[i]);
      fprintf(statuses, "%d %s\n", status, text);
    } else {
      fprintf(statuses, "%d\n", run_cmd("%s", argv[i]));
    }
  }
  batch.reset();
  if (getenv("PROBE_PENDING"))
    fprintf(statuses, "pending: thread %d process %d\n", pipe_pending("SigPnd"),
            pipe_pending("ShdPnd"));
  return fclose(statuses) == 0 ? 0 : 1;
}
