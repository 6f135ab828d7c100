// The command runner and the whole-file locks, inside the device sandbox:
// command lines are asserted as the recording shell saw them.
#include "cmd_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devbox.h"

namespace {

using Lines = std::vector<std::string>;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    devbox::clear_logs();
  }
};

TEST_F(Runner, RunsTheFormattedLineThroughTheShell) {
  struct {
    std::string line;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 1", 256},
      {"exit 3", 768},
      // The longest line that fits is run whole.
      {"true " + std::string(4090, 'x'), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    devbox::clear_logs();
    EXPECT_EQ(run_cmd("%s", c.line.c_str()), c.status);
    EXPECT_EQ(devbox::shell_lines(), Lines{c.line});
  }
  devbox::clear_logs();
  EXPECT_EQ(run_cmd("echo %s %d >/dev/null", "a b", 5), 0);
  EXPECT_EQ(devbox::shell_lines(), Lines{"echo a b 5 >/dev/null"});
}

TEST_F(Runner, RefusesALineThatDoesNotFit) {
  // Cut at 4095 characters, "touch /tmp/ran; rm -rf /tmp/x..." would run a
  // different command; it must not run at all.
  for (size_t len : {4096u, 5000u}) {
    SCOPED_TRACE(len);
    devbox::clear_logs();
    std::string pad(len - 15, 'x');
    EXPECT_EQ(run_cmd("touch /tmp/ran %s", pad.c_str()), -1);
    EXPECT_TRUE(devbox::shell_lines().empty());
    EXPECT_NE(access("/tmp/ran", F_OK), 0);
  }
}

TEST_F(Runner, KillByPidTakesOnlyAPid) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  // A pid file's first line keeps its newline; the pid alone is used.
  std::string text = std::to_string(child) + "\n";
  EXPECT_EQ(kill_by_pid(text.c_str()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(devbox::shell_lines(), Lines{"kill -9 " + std::to_string(child)});

  devbox::clear_logs();
  const char *refused[] = {"",          "\n",        "0",           "1",         "-1",   "+5",
                           " 5",        "5 ",        "5\n\n",       "05",        "0x10", "1 2",
                           "12;reboot", "$(reboot)", "99999999999", "2147483648"};
  for (const char *t : refused) EXPECT_EQ(kill_by_pid(t), -1) << '"' << t << '"';
  EXPECT_EQ(kill_by_pid(nullptr), -1);
  EXPECT_TRUE(devbox::shell_lines().empty());
}

TEST_F(Runner, KillByNameTakesOnlyAProgramName) {
  for (const char *name : {"syslogd", "nightcycle.sh", "mini_httpd"}) {
    devbox::clear_logs();
    kill_by_name(name);
    EXPECT_EQ(devbox::shell_lines(), Lines{std::string("killall -9 ") + name});
  }
  devbox::clear_logs();
  for (const char *name : {"", "-s", "a b", "a;reboot", "$(reboot)", "a/b", "x|y"})
    EXPECT_EQ(kill_by_name(name), -1) << name;
  EXPECT_TRUE(devbox::shell_lines().empty());
}

// Waits up to `ms` for a byte on `fd`; true when one came.
bool byte_within(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  return read(fd, &c, 1) == 1;
}

void on_usr1(int) {}

TEST_F(Runner, SecondHolderWaitsForTheFirst) {
  int fd = open_lock_file("/var/filelock", true);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // commands run meanwhile do not inherit it

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A signal during the wait must not end the wait early.
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: fcntl sees EINTR
    int cfd = open_lock_file("/var/filelock", true);
    char c = cfd >= 0 ? 'L' : 'E';
    if (write(pipefd[1], &c, 1) != 1) _exit(2);
    close_lock_file(cfd);
    _exit(0);
  }
  close(pipefd[1]);
  EXPECT_FALSE(byte_within(pipefd[0], 200));
  kill(child, SIGUSR1);
  EXPECT_FALSE(byte_within(pipefd[0], 300)) << "the second holder did not wait";
  close_lock_file(fd);
  EXPECT_TRUE(byte_within(pipefd[0], 5000)) << "the second holder never got the lock";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(pipefd[0]);
}

TEST_F(Runner, MissingLockFileIsReportedAndNotCreated) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(open_lock_file("/var/nolock", false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open /var/nolock!\n");
  EXPECT_NE(access("/var/nolock", F_OK), 0);
  close_lock_file(-1);  // harmless
}

TEST_F(Runner, LockFileRegionReportsConflicts) {
  int fd = open("/var/databaselock", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lock_file_region(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int cfd = open("/var/databaselock", O_RDWR);
    // A non-blocking attempt on a lock another process holds fails at once.
    int busy = lock_file_region(cfd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0);
    _exit(busy == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lock_file_region(fd, F_SETLK, F_UNLCK, 0, SEEK_SET, 0), 0);
  close(fd);
}

}  // namespace
