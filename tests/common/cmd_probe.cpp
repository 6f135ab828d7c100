// Runs command lines through run_cmd in a process of its own, so that the
// runner's settings (read once per process) are what /etc/gateway.conf holds
// at its start. Used by cmd_runner_test.
//
//   cmd_probe STATUS_FILE [--batch | --read-line] LINE...
//
// With PROBE_NO_MEMFD in the environment, memfd_create fails as on an
// older kernel; with PROBE_MERGED, standard error goes where standard
// output goes, as in a service's log. --batch runs the lines inside one batch scope; --read-line
// runs each through run_cmd_read_line instead. A line "@CMD" is no line of the runner: CMD runs
// through system(), as another process would change something while the batch is open. A line
// "=1TEXT" or "=2TEXT" is a message of the program's own, TEXT and a newline on standard output or
// error. The status of each line, one a line (after --read-line followed by a space and the line
// read), goes to STATUS_FILE.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  if (getenv("PROBE_NO_MEMFD") && !without_memory_files()) return 2;
  if (getenv("PROBE_MERGED") && dup2(1, 2) != 2) return 2;
  FILE *statuses = fopen(argv[1], "we");
  if (!statuses) return 2;
  int first = 2;
  std::unique_ptr<CmdBatch> batch;
  bool read_line = false;
  if (argc > 2 && strcmp(argv[2], "--batch") == 0) {
    batch.reset(new CmdBatch);
    first = 3;
  } else if (argc > 2 && strcmp(argv[2], "--read-line") == 0) {
    read_line = true;
    first = 3;
  }
  for (int i = first; i < argc; i++) {
    if (argv[i][0] == '=' && (argv[i][1] == '1' || argv[i][1] == '2')) {
      write_in_order(argv[i][1] - '0', "%s\n", argv[i] + 2);
      continue;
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
  return fclose(statuses) == 0 ? 0 : 1;
}
