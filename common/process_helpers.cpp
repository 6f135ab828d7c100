/*
 * Reads processes out of /proc and searches them by command name, beside small helpers for fatal
 * errors, memory, bounded copies and pid files. next_proc_entry opens the directory when no scan
 * is open, passes over names that are not pids and hands out one shared record. The open directory
 * and that record are file-wide state, so two scans cannot be interleaved. find_process_by_name
 * drops whatever scan is open and runs its own to the end; find_other_process picks from the list
 * it returns. A failed allocation or an unreadable /proc ends the program through die_with_error.
 */
#include "process_helpers.h"

#include <assert.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "value_checks.h"

namespace {

// Messages name the program the library is built into.
const char kProgramName[] = "netorchd";

// The one /proc scan of the program and its result record.
DIR *g_proc_dir = nullptr;
ProcEntry g_proc_entry;

// The null pointer is what makes next_proc_entry open a fresh scan, and what lets this run again
// when no scan is open.
void end_scan() {
  if (g_proc_dir) closedir(g_proc_dir);
  g_proc_dir = nullptr;
}

// Fills `e` for the process `pid`; false when it vanished or its stat line
// does not parse.
bool read_proc_entry(int pid, ProcEntry *e) {
  memset(e, 0, sizeof *e);
  e->pid = pid;

  char path[32];
  snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // The owner of /proc/<pid> stands for the process's user. The field holds eight characters, so a
  // longer name is cut.
  user_name_of_uid(e->user, static_cast<long>(st.st_uid), sizeof e->user);

  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *fp = fopen(path, "re");
  if (!fp) return false;
  char line[1024];
  bool got = fgets(line, sizeof line, fp) != nullptr;
  fclose(fp);
  if (!got) return false;

  // The command name may itself hold ")" or blanks: it ends at the last ")".
  char *close_paren = strrchr(line, ')');
  char *open_paren = strchr(line, '(');
  if (!close_paren || !open_paren || open_paren > close_paren || close_paren[1] != ' ')
    return false;
  // For "12 (a) b) S 1" the first "(" and the last ")" give the name "a) b". Names longer than 15
  // characters are cut to fit the record.
  size_t name_len = static_cast<size_t>(close_paren - open_paren - 1);
  if (name_len > sizeof e->command - 1) name_len = sizeof e->command - 1;
  memcpy(e->command, open_paren + 1, name_len);
  e->command[name_len] = '\0';

  char state;
  int ppid;
  long nice, pages;
  // The text starts two past the last ")", at the state letter. Skipped fields do not count in the
  // result, so 4 means that state, parent, nice (field 19 of the line) and resident pages (field
  // 24) were all read.
  if (sscanf(close_paren + 2,
             "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld %*s %*s %*s "
             "%*s %ld",
             &state, &ppid, &nice, &pages) != 4)
    return false;

  e->state[0] = state;
  e->state[1] = (pages == 0 && state != 'Z') ? 'W' : ' ';
  e->state[2] = nice < 0 ? '<' : (nice > 0 ? 'N' : ' ');
  e->state[3] = '\0';
  e->ppid = ppid;
  // With 4096-byte pages the factor is 4, so 250 resident pages give 1000 KiB.
  e->rss = static_cast<int32_t>(pages * (sysconf(_SC_PAGESIZE) / 1024));
  return true;
}

}  // namespace

void *malloc_or_die(size_t size) {
  void *block = malloc(size);
  // malloc may return null for size 0 without having failed, so only a nonzero request ends the
  // program.
  if (!block && size != 0) die_with_error("memory exhausted");
  return block;
}

void *realloc_or_die(void *block, size_t size) {
  void *grown = realloc(block, size);
  if (!grown && size != 0) die_with_error("memory exhausted");
  return grown;
}

void vprint_error(const char *fmt, va_list args) {
  fflush(stdout);
  fprintf(stderr, "%s: ", kProgramName);
  vfprintf(stderr, fmt, args);
}

void die_with_error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprint_error(fmt, args);
  va_end(args);
  fputc('\n', stderr);
  exit(1);
}

char *copy_bounded(char *dest, const char *src, size_t size) {
  if (size == 0) return dest;
  strncpy(dest, src, size - 1);
  // strncpy writes no terminator when the source fills the room: "abcdef" with size 4 copies "abc"
  // and needs this byte.
  dest[size - 1] = '\0';
  return dest;
}

const char *my_getug(char *buffer, const char *name, long id, int size, char kind) {
  if (size > 0) {
    assert(buffer != nullptr);
    if (name) return copy_bounded(buffer, name, static_cast<size_t>(size));
    snprintf(buffer, static_cast<size_t>(size), "%ld", id);
    return nullptr;
  }
  if (size < 0 && !name) die_with_error("unknown %cid %ld", kind, id);
  return name;
}

const char *user_name_of_uid(char *buffer, long uid, int size) {
  // getpwuid's record may be overwritten by the next lookup, so a name got with size 0, which is
  // not copied, must be used before then.
  struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
  return my_getug(buffer, pw ? pw->pw_name : nullptr, uid, size, 'u');
}

const ProcEntry *next_proc_entry(void) {
  if (!g_proc_dir) {
    g_proc_dir = opendir("/proc");
    if (!g_proc_dir) die_with_error("Can't open /proc");
  }
  for (;;) {
    struct dirent *de = readdir(g_proc_dir);
    if (!de) {
      end_scan();
      return nullptr;
    }
    if (!isdigit(static_cast<unsigned char>(de->d_name[0]))) continue;
    ProcEntry e;
    // A process can end between readdir and this read; it is skipped and the scan goes on. Filling
    // a local first keeps the shared record whole when that happens.
    if (!read_proc_entry(atoi(de->d_name), &e)) continue;
    g_proc_entry = e;
    return &g_proc_entry;
  }
}

int32_t *find_process_by_name(const char *name) {
  // Every search is a whole scan of its own, whatever an earlier search or
  // caller left open.
  end_scan();
  size_t count = 0;
  int32_t *pids = static_cast<int32_t *>(malloc_or_die(sizeof *pids));
  while (const ProcEntry *e = next_proc_entry()) {
    if (strcmp(e->command, name) != 0) continue;
    // Room for this pid and the closing 0: the first match grows the list from one slot to two.
    pids = static_cast<int32_t *>(realloc_or_die(pids, (count + 2) * sizeof *pids));
    pids[count++] = e->pid;
  }
  pids[count] = count ? 0 : -1;
  return pids;
}

int32_t find_other_process(const char *name) {
  int32_t self = static_cast<int32_t>(getpid());
  int32_t *pids = find_process_by_name(name);
  int32_t other = 0;
  // Stops at the closing 0 and equally at the lone -1 of an empty result.
  for (int32_t *p = pids; *p > 0; p++) {
    if (*p != self) {
      other = *p;
      break;
    }
  }
  free(pids);
  return other;
}

int read_pid_file(const char *path) {
  FILE *fp = fopen(path, "re");
  if (!fp) return -1;
  char line[100];
  bool got = fgets(line, sizeof line, fp) != nullptr;
  fclose(fp);
  if (!got) return -1;
  line[strcspn(line, "\r\n")] = '\0';
  // Only a real pid is ever handed on: 0, 1, signs and junk would make a
  // later kill hit a process group, init or everything.
  if (!is_decimal(line)) return -1;
  errno = 0;
  long pid = strtol(line, nullptr, 10);
  // errno catches what does not fit a long. Where long is wider than int, the INT_MAX test keeps
  // 4294967298 from being cut down to pid 2.
  if (errno || pid <= 1 || pid > INT_MAX) return -1;
  return static_cast<int>(pid);
}
