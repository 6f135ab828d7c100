// The kill helpers and the file locks: "killall -9" and "kill -9" only for a
// name or pid that cannot hit anything else (a pid file is checked against
// /proc before its number is used), and the fcntl record locks with the
// whole-file convention of the lock files in /var.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "cmd_runner.h"

namespace {

// A program name as killall takes it: no option, no shell syntax.
bool is_program_name(const char *name) {
  if (!name || !name[0] || name[0] == '-') return false;
  size_t len = 0;
  for (const char *p = name; *p; p++, len++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok || len >= 64) return false;
  }
  return true;
}

}  // namespace

int kill_by_name(const char *name) {
  if (!is_program_name(name)) return -1;
  return run_cmd("killall -9 %s", name);
}

int kill_by_pid(const char *pid_text) {
  // The text comes from a pid file that anybody who can write /var could
  // have filled: "0", "-1" or "1" would hit whole process groups or init.
  if (!pid_text) return -1;
  const char *p = pid_text;
  long pid = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (digits == 0 && *p == '0' && p[1] >= '0' && p[1] <= '9') return -1;  // no leading zero
    if (++digits > 10) return -1;
    pid = pid * 10 + (*p - '0');
  }
  if (*p == '\n') p++;  // pid files end their line
  if (digits == 0 || *p != '\0' || pid <= 1 || pid > 0x7fffffffL) return -1;
  return run_cmd("kill -9 %ld", pid);
}

namespace {

// The program a pid belongs to, as /proc shows it: the command name (cut by
// the kernel at 15 characters) or the base name of argv[0].
bool pid_runs_program(long pid, const char *program) {
  char path[40], text[256];
  snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  FILE *f = fopen(path, "re");
  if (!f) return false;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  if (n && text[n - 1] == '\n') text[n - 1] = '\0';
  if (strncmp(text, program, 15) == 0 && (strlen(program) > 15 ? strlen(text) == 15 : true))
    return true;
  snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  f = fopen(path, "re");
  if (!f) return false;
  n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';  // argv[0] ends at its own NUL
  const char *base = strrchr(text, '/');
  return strcmp(base ? base + 1 : text, program) == 0;
}

}  // namespace

int kill_pid_file(const char *path, const char *program) {
  if (!path || !program || !*program) return -1;
  char text[32] = {0};
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  bool got = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  if (!got) return -1;
  char *end = nullptr;
  errno = 0;
  long pid = strtol(text, &end, 10);
  if (end == text || errno || pid <= 1 || pid > 0x7fffffffL) return -1;
  if (!pid_runs_program(pid, program)) return -1;
  return kill_by_pid(text);
}

int lock_file_region(int fd, int cmd, short type, off_t start, short whence, off_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = whence;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r == -1 && errno == EINTR && cmd == F_SETLKW);
  return r;
}

int open_lock_file(const char *path, bool log_failure) {
  int fd = open(path, O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    write_in_order(1, "cannot open %s!\n", path);
    if (log_failure) syslog(LOG_ERR, "cannot open %s!\n", path);
    return -1;
  }
  // The holders go on even if the lock cannot be had: the lock only orders
  // concurrent runs, the work itself must still happen.
  lock_file_region(fd, F_SETLKW, F_WRLCK, 0, SEEK_SET, 0);
  return fd;
}

void close_lock_file(int fd) {
  if (fd < 0) return;
  lock_file_region(fd, F_SETLK, F_UNLCK, 0, SEEK_SET, 0);
  close(fd);
}
