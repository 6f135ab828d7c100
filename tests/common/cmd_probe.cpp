// Runs command lines through run_cmd in a process of its own, so that the
// runner's settings (read once per process) are what /etc/gateway.conf holds
// at its start. Used by cmd_runner_test.
//
//   cmd_probe STATUS_FILE [--batch] LINE...
//
// --batch runs the lines inside one batch scope. The status of each line,
// one a line, goes to STATUS_FILE.
#include <stdio.h>
#include <string.h>

#include <memory>

#include "cmd_runner.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  FILE *statuses = fopen(argv[1], "we");
  if (!statuses) return 2;
  int first = 2;
  std::unique_ptr<CmdBatch> batch;
  if (argc > 2 && strcmp(argv[2], "--batch") == 0) {
    batch.reset(new CmdBatch);
    first = 3;
  }
  for (int i = first; i < argc; i++) fprintf(statuses, "%d\n", run_cmd("%s", argv[i]));
  batch.reset();
  return fclose(statuses) == 0 ? 0 : 1;
}
