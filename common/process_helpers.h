// Finding running processes by command name in /proc, with the small error,
// memory and pid-file routines that go with it. The gateway's own programs
// identify their daemons by pid files and killall; these members complete the
// library for tools that need a process list.
#ifndef GW_PROCESS_HELPERS_H
#define GW_PROCESS_HELPERS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// One process found in /proc.
struct ProcEntry {
  int32_t pid;
  char user[9];   // owner's name, or the numeric uid when it has none
  char state[4];  // state letter; 'W' when nothing is resident (not for Z);
                  // '<' negative nice, 'N' positive nice, else blanks
  int32_t rss;    // resident size in KiB
  int32_t ppid;
  char command[16];  // command name from /proc/<pid>/stat, terminated
};

// Allocation that ends the program ("memory exhausted") when it fails.
void *malloc_or_die(size_t size);
void *realloc_or_die(void *block, size_t size);

// "netorchd: " and the message on standard error (standard output flushed
// first).
void vprint_error(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
// vprint_error, a newline, exit status 1.
[[noreturn]] void die_with_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies at most size - 1 characters and always terminates; returns `dest`.
char *copy_bounded(char *dest, const char *src, size_t size);

// With size > 0: `name` copied into `buffer` (result `buffer`), or without a
// name the id in decimal (result null). Size 0: the result is `name`.
// Negative size without a name ends the program with "unknown <kind>id <id>".
const char *my_getug(char *buffer, const char *name, long id, int size, char kind);
// my_getug with the passwd name of `uid` and the kind 'u'.
const char *user_name_of_uid(char *buffer, long uid, int size);

// The next process of the current /proc scan, in a record the next call
// overwrites; null at the end, and the call after that starts a new scan.
const ProcEntry *next_proc_entry(void);
// Pids of every process whose command name is `name`, from one full scan,
// ended by 0; a list holding only -1 when none matches. Release with free().
int32_t *find_process_by_name(const char *name);

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
// A process named `name` other than the caller, or 0.
int32_t find_other_process(const char *name);
// The pid in the first line of a pid file; -1 when the file cannot be read or
// its line is not a decimal number above 1.
int read_pid_file(const char *path);

#endif
