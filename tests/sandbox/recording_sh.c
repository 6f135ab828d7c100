/* The sandbox's /bin/sh: appends the command line of every "sh -c CMD" to
 * /run/devbox/sh.log (one line each; a newline in CMD is written as the two
 * characters \n), then runs the real shell with the same arguments.
 *
 * A compiled program rather than a shell script: every system(), popen()
 * and shell line of the programs under test passes through here, and a
 * script would start a second shell for each of them, a cost the gateway
 * does not have. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LOG_PATH "/run/devbox/sh.log"
#define REAL_SHELL "/usr/bin/dash"

static void record(const char *cmd) {
  size_t n = strlen(cmd), newlines = 0;
  for (size_t i = 0; i < n; i++) newlines += cmd[i] == '\n';
  char *line = malloc(n + newlines + 1);
  if (!line) {
    fprintf(stderr, "recording-sh: out of memory; line not recorded\n");
    return;
  }
  size_t len = 0;
  for (size_t i = 0; i < n; i++) {
    if (cmd[i] == '\n') {
      line[len++] = '\\';
      line[len++] = 'n';
    } else {
      line[len++] = cmd[i];
    }
  }
  line[len++] = '\n';
  /* One write with O_APPEND: lines of shells running at once never mix. */
  int fd = open(LOG_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ssize_t written = fd < 0 ? -1 : write(fd, line, len);
  if (written != (ssize_t)len) fprintf(stderr, "recording-sh: cannot write " LOG_PATH "\n");
  if (fd >= 0) close(fd);
  free(line);
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "-c") == 0) record(argv[2]);
  /* The real shell names itself by this path in its messages. */
  argv[0] = (char *)REAL_SHELL;
  execv(REAL_SHELL, argv);
  perror("recording-sh: " REAL_SHELL);
  return 127;
}
