// Runs command lines through run_cmd in a process of its own, so that the
// runner's settings (read once per process) are what /etc/gateway.conf holds
// at its start. Used by cmd_runner_test.
//
//   cmd_probe STATUS_FILE [--batch | --read-line] LINE...
//
// --batch runs the lines inside one batch scope; --read-line runs each
// through run_cmd_read_line instead. A line "@CMD" is no line of the runner:
// CMD runs through system(), as another process would change something
// while the batch is open. The status of each line, one a line
// (after --read-line followed by a space and the line read), goes to
// STATUS_FILE.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "cmd_runner.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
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
