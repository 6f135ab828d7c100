// The /proc scan against real processes this test starts, and the small
// routines around it.
#include "process_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "devbox.h"

namespace {

// A child of this process that sleeps under the command name `name`, with
// the nice value `nice`; it ends when the test kills it.
pid_t start_child(const std::string &name, int nice_value = 0) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name.c_str());
    if (nice_value) setpriority(PRIO_PROCESS, 0, nice_value);
    close(ready[0]);
    (void)!write(ready[1], "x", 1);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  (void)!read(ready[0], &c, 1);  // its name is set once it has written
  close(ready[0]);
  return pid;
}

// Waits until the kernel shows `pid` asleep (it may still be on its way
// into pause() when start_child returns).
void wait_asleep(pid_t pid) {
  devbox::wait_until(
      [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        size_t close_paren = line.rfind(')');
        return close_paren != std::string::npos && line.compare(close_paren, 3, ") S") == 0;
      },
      2000);
}

void stop_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The scan's record of `pid`, from a whole scan.
bool entry_of(pid_t pid, ProcEntry *out) {
  bool found = false;
  while (const ProcEntry *e = next_proc_entry()) {
    if (e->pid == pid) {
      *out = *e;
      found = true;
    }
  }
  return found;
}

std::vector<int32_t> pid_list(const char *name) {
  int32_t *pids = find_process_by_name(name);
  std::vector<int32_t> list;
  for (int32_t *p = pids;; p++) {
    list.push_back(*p);
    if (*p <= 0) break;
  }
  free(pids);
  return list;
}

std::string unique_name(const char *stem) {
  return std::string(stem) + std::to_string(getpid() % 100000);
}

TEST(CopyBounded, CutsAndAlwaysTerminates) {
  struct Row {
    const char *src;
    size_t size;
    const char *result;
  } rows[] = {
      {"abcdefghijklmnopqrst", 9, "abcdefgh"},
      {"abc", 9, "abc"},
      {"abc", 1, ""},
  };
  for (const Row &r : rows) {
    char dest[32];
    memset(dest, 'x', sizeof dest);
    EXPECT_EQ(dest, copy_bounded(dest, r.src, r.size));
    EXPECT_STREQ(r.result, dest);
  }
}

TEST(MyGetug, NameOrNumber) {
  char buf[9] = "";
  EXPECT_EQ(nullptr, my_getug(buf, nullptr, 1000, 9, 'u'));
  EXPECT_STREQ("1000", buf);
  EXPECT_EQ(buf, my_getug(buf, "averyveryverylongname", 0, 9, 'u'));
  EXPECT_STREQ("averyver", buf);
  const char *name = "root";
  memcpy(buf, "kept", 5);
  EXPECT_EQ(name, my_getug(buf, name, 0, 0, 'u'));
  EXPECT_EQ(name, my_getug(buf, name, 0, -1, 'u'));
  EXPECT_STREQ("kept", buf);

  EXPECT_EXIT(my_getug(buf, nullptr, 7, -1, 'u'), ::testing::ExitedWithCode(1),
              "^netorchd: unknown uid 7\n$");
  EXPECT_EXIT(die_with_error("cannot %s", "go on"), ::testing::ExitedWithCode(1),
              "^netorchd: cannot go on\n$");
}

TEST(ReadPidFile, OnlyARealPid) {
  struct Row {
    const char *content;  // null: no file
    int pid;
  } rows[] = {
      {"42\n", 42},          {"42", 42},  {"4194304\n", 4194304}, {nullptr, -1}, {"", -1},
      {"0\n", -1},           {"1\n", -1}, {"-5\n", -1},           {"abc\n", -1}, {"12 34\n", -1},
      {"99999999999\n", -1},
  };
  char path[] = "/tmp/process_helpers_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Row &r : rows) {
    unlink(path);
    if (r.content) std::ofstream(path) << r.content;
    EXPECT_EQ(r.pid, read_pid_file(path)) << (r.content ? r.content : "(missing)");
  }
  unlink(path);
}

TEST(ProcScan, ReadsTheFieldsOfRealProcesses) {
  // A command name with ")" and blanks is read up to its last ")".
  std::string odd = "gw) t(x " + std::to_string(getpid() % 1000);
  pid_t plain = start_child(odd);
  pid_t niced = start_child(unique_name("gwnice"), 5);
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(plain, 0);
  ASSERT_GT(niced, 0);
  ASSERT_GT(zombie, 0);
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, zombie, &info, WEXITED | WNOWAIT));  // ended, not reaped
  wait_asleep(plain);
  wait_asleep(niced);

  ProcEntry e;
  ASSERT_TRUE(entry_of(plain, &e));
  EXPECT_EQ(odd, e.command);
  EXPECT_EQ(getpid(), e.ppid);
  int nice_now = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ('S', e.state[0]);
  EXPECT_EQ(' ', e.state[1]);
  EXPECT_EQ(nice_now > 0 ? 'N' : (nice_now < 0 ? '<' : ' '), e.state[2]);
  EXPECT_GT(e.rss, 0);
  char me[9];
  user_name_of_uid(me, getuid(), sizeof me);
  EXPECT_STREQ(me, e.user);

  ASSERT_TRUE(entry_of(niced, &e));
  EXPECT_EQ('N', e.state[2]);

  ASSERT_TRUE(entry_of(zombie, &e));
  EXPECT_EQ('Z', e.state[0]);
  EXPECT_EQ(' ', e.state[1]);  // nothing resident, but a zombie is no 'W'
  EXPECT_EQ(0, e.rss);

  ASSERT_TRUE(entry_of(getpid(), &e));
  EXPECT_EQ('R', e.state[0]);

  EXPECT_EQ((std::vector<int32_t>{plain, 0}), pid_list(odd.c_str()));
  stop_child(plain);
  stop_child(niced);
  waitpid(zombie, nullptr, 0);
}

TEST(ProcScan, FindsTheOtherInstanceWhateverCameBefore) {
  char saved[16] = "";
  prctl(PR_GET_NAME, saved);
  std::string twin = unique_name("gwtwin");
  prctl(PR_SET_NAME, twin.c_str());

  // Alone: no other instance.
  EXPECT_EQ(0, find_other_process(twin.c_str()));

  // A second instance, normally listed after this one (its pid is higher):
  // the search must not stop at the caller.
  pid_t other = start_child(twin);
  ASSERT_GT(other, 0);
  std::vector<int32_t> both = pid_list(twin.c_str());
  std::sort(both.begin(), both.end());
  EXPECT_EQ((std::vector<int32_t>{0, std::min<int32_t>(getpid(), other),
                                  std::max<int32_t>(getpid(), other)}),
            both);
  EXPECT_EQ(other, find_other_process(twin.c_str()));
  EXPECT_EQ(other, find_other_process(twin.c_str()));  // again: not resumed

  // A scan a caller left half-way does not hide anything from a search.
  ASSERT_NE(nullptr, next_proc_entry());
  EXPECT_EQ(other, find_other_process(twin.c_str()));

  stop_child(other);
  EXPECT_EQ(0, find_other_process(twin.c_str()));
  EXPECT_EQ((std::vector<int32_t>{-1}), pid_list("gw-no-such-proc"));
  prctl(PR_SET_NAME, saved);
}

}  // namespace
