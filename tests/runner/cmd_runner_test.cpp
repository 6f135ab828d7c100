// The command runner and the whole-file locks, inside the device sandbox:
// command lines are asserted as the runner's trace shows them. Lines that
// must see other settings of the runner run in cmd_probe, a process of its
// own that reads /etc/gateway.conf afresh.
#include "cmd_runner.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// The first line of the output, at most 511 characters of it and cut to
// the caller's buffer; the rest is read away, however much there is, so
// the command ends.
TEST_F(Runner, ReadLineKeepsTheFirstLineOfTheOutput) {
  const struct {
    const char *line;
    std::string first;
  } cases[] = {
      {"echo 2026-12-17 19:40:00", "2026-12-17 19:40:00"},
      {"printf 'a\\nb\\n'", "a"},
      {"printf 'no newline'", "no newline"},
      {"true", ""},
      {"printf '\\nsecond\\n'", ""},
      {"printf '%0600d\\n' 0", std::string(511, '0')},
      {"head -c 300000 /dev/zero | tr '\\0' y; echo; echo last", std::string(511, 'y')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    char out[600];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(run_cmd_read_line(out, sizeof out, "%s", c.line), 0);
    EXPECT_EQ(std::string(out), c.first);
    char small[4];
    run_cmd_read_line(small, sizeof small, "%s", c.line);
    EXPECT_EQ(std::string(small), c.first.substr(0, 3));
  }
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

// ---- Direct starts and batches, compared with the shell line by line

// Puts a stand-in for iptables-restore in front of the real one: while
// /tmp/restore-fault exists, a restore's input goes to /tmp/restore-in and
// `fault` (shell lines) does what it will with it; the runner's read of the
// rules in place (a restore that lists them, "-S") goes through.
bool install_restore_fault(const std::string &fault) {
  return devbox::write_file("/usr/local/sbin/iptables-restore",
                            "#!/bin/sh\n"
                            "[ -e /tmp/restore-fault ] || exec /usr/sbin/iptables-restore \"$@\"\n"
                            "cat >/tmp/restore-in\n"
                            "grep -qx -- -S /tmp/restore-in && "
                            "exec /usr/sbin/iptables-restore \"$@\" </tmp/restore-in\n" +
                                fault,
                            0755);
}

struct ProbeRun {
  std::vector<std::string> statuses;
  std::string out, err;
  Lines shells;  // what the recording shell was asked to run
  int processes = 0;
  std::string pending;  // the probe's "pending: ..." line (PROBE_PENDING), apart from the statuses
};

struct ProbeOptions {
  bool read_line = false;
  const char *closed = "";   // the standard descriptors ("0,2") the probe closes first
  bool reader_gone = false;  // standard output and error: a pipe whose reader has gone
  Lines env;                 // "NAME=VALUE" switches of the probe (see cmd_probe.cpp)
};

// Runs `lines` in cmd_probe with direct starts and batches on or off.
ProbeRun probe(const Lines &lines, bool direct, bool batch, const ProbeOptions &options) {
  const std::string conf = devbox::read_file("/etc/gateway.conf");
  EXPECT_TRUE(devbox::write_file("/etc/gateway.conf",
                                 conf + "CMD_DIRECT_START=\"" + (direct ? "1" : "0") +
                                     "\"\nCMD_BATCH=\"" + (batch ? "1" : "0") + "\"\n",
                                 0600));
  devbox::clear_logs();
  std::vector<const char *> argv = {CMD_PROBE, "/tmp/probe.status"};
  if (options.closed[0]) {
    argv.push_back("--close");
    argv.push_back(options.closed);
  }
  if (batch) argv.push_back("--batch");
  if (options.read_line) argv.push_back("--read-line");
  for (const std::string &l : lines) argv.push_back(l.c_str());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t before = devbox::next_pid();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open("/tmp/probe.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("/tmp/probe.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int gone[2];
    if (options.reader_gone && pipe(gone) == 0) {
      close(gone[0]);
      out = err = gone[1];
    }
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);  // as from a shell
    for (const std::string &e : options.env) putenv(const_cast<char *>(e.c_str()));
    execv(argv[0], const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProbeRun run;
  run.processes = devbox::next_pid() - before - 2;  // neither the probe nor next_pid's child
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the probe ended with wait status " << status;
  run.statuses = devbox::text_lines(devbox::read_file("/tmp/probe.status"));
  if (!run.statuses.empty() && run.statuses.back().compare(0, 8, "pending:") == 0) {
    run.pending = run.statuses.back();
    run.statuses.pop_back();
  }
  run.out = devbox::read_file("/tmp/probe.out");
  run.err = devbox::as_device_shell(devbox::read_file("/tmp/probe.err"));
  run.shells = devbox::recorded_shell_lines();
  EXPECT_TRUE(devbox::write_file("/etc/gateway.conf", conf, 0600));
  return run;
}

ProbeRun probe(const Lines &lines, bool direct, bool batch, bool read_line = false,
               const char *closed = "", bool reader_gone = false) {
  return probe(lines, direct, batch, ProbeOptions{read_line, closed, reader_gone, {}});
}

// Runs `line` through the shell, then with direct starts on, `file` (if
// any) holding "before\n" each time, and expects the same status, output,
// messages and file; `direct` tells whether the second run starts without a
// shell.
void expect_as_shell(const std::string &line, bool direct, const char *file = "") {
  SCOPED_TRACE(line);
  std::string written[2];
  ProbeRun runs[2];
  for (int on = 0; on < 2; on++) {
    if (file[0]) {
      ASSERT_TRUE(devbox::write_file(file, "before\n"));
    }
    runs[on] = probe({line}, on == 1, false);
    if (file[0]) written[on] = devbox::as_device_shell(devbox::read_file(file));
  }
  EXPECT_EQ(runs[1].statuses, runs[0].statuses);
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_EQ(written[1], written[0]);
  EXPECT_EQ(runs[0].shells, Lines{line});
  EXPECT_EQ(runs[1].shells, direct ? Lines{} : Lines{line});
}

TEST_F(Runner, DirectStartMatchesTheShell) {
  struct {
    const char *line;
    bool direct;       // starts without a shell
    const char *file;  // a file the line writes ("" none); holds "before\n" first
  } cases[] = {
      {"/bin/true", true, ""},
      {"ls /no/such/dir", true, ""},
      {"nosuchprogram a b", true, ""},
      {"nosuchprogram a b 2>/dev/null", true, ""},
      {"/etc/passwd x", true, ""},
      {"/usr/bin/printf '<%s>' 'a b' \"c  d\"\te'' \"\" f'g'\"h\" > /tmp/f", true, "/tmp/f"},
      {"ls /no/such/dir > /tmp/f 2>&1", true, "/tmp/f"},
      {"ls /no/such/dir 2>&1 >/tmp/f", true, "/tmp/f"},
      {"ls / >> /tmp/f 2> /dev/null", true, "/tmp/f"},
      {"ls /no/such/dir > /no/dir/f", true, ""},
      {"/bin/echo a\"b\">/tmp/f", true, "/tmp/f"},
      {"/bin/echo 3>/tmp/f", false, "/tmp/f"},
      {"perl -MPOSIX -e 'kill 9, POSIX::getpid()'", true, ""},
      // Written by the process itself.
      {"echo '0' > /proc/fast_nat", true, ""},
      {"echo a  'b c' \"d\" > /tmp/f", true, "/tmp/f"},
      {"echo -n x >> /tmp/f", true, "/tmp/f"},
      {"echo \"0\"> /tmp/f", true, "/tmp/f"},
      {"echo x > /tmp", true, ""},
      {"echo x 2>/dev/null > /tmp", true, ""},
      // The shell's own.
      {"true", false, ""},
      {"kill -0 1", false, ""},
      {"echo to stdout", false, ""},
      {"a=1 /bin/true", false, ""},
      {"/bin/echo /e*", false, ""},
      {"/bin/echo ~", false, ""},
      {"/bin/echo \"$HOME\"", false, ""},
      {"/bin/echo 'a\\tb'", false, ""},
      {"/bin/echo `id -u`", false, ""},
      {"/bin/true; /bin/false", false, ""},
      {"/bin/echo a | /bin/cat", false, ""},
      {"/bin/echo a >&2", false, ""},
      {"/bin/cat < /etc/hostname", false, ""},
      {"/bin/sleep 0 &", false, ""},
  };
  for (const auto &c : cases) expect_as_shell(c.line, c.direct, c.file);
}

// A name that PATH finds but that cannot run fails the shell's lookup (127)
// with the reason of the last entry that was there; a name with a slash
// fails as its start does (126, or 127 when the path leads nowhere).
TEST_F(Runner, ProgramsThatCannotRunFailAsInTheShell) {
  // /usr/local/sbin comes before /usr/local/bin on PATH.
  ASSERT_EQ(
      devbox::run("cd /usr/local/sbin && rm -rf gw-* ../bin/gw-* &&"
                  " printf '#!/bin/sh\\necho plain\\n' > gw-plain && chmod 644 gw-plain &&"
                  " mkdir gw-dir && ln -s gw-loop gw-loop && ln -s /no/such gw-dangling &&"
                  " printf '#!/no/such/shell\\n' > gw-nointerp && chmod 755 gw-nointerp &&"
                  " mkdir gw-mixed && ln -s gw-mixed ../bin/gw-mixed &&"
                  " cp gw-nointerp gw-twin && printf '#!/bin/sh\\necho twin\\n' > ../bin/gw-twin"
                  " && chmod 755 ../bin/gw-twin"),
      0);
  const std::string long_name(300, 'x');
  const struct {
    std::string line;
    bool direct;  // starts (or fails) without a shell
    const char *file;
  } cases[] = {
      {"gw-plain a", true, ""},      // not executable
      {"gw-dir", true, ""},          // a directory
      {"gw-loop", true, ""},         // a loop of links
      {"gw-dangling", true, ""},     // a link to nothing
      {"gw-mixed", true, ""},        // a directory, then a loop: the loop's reason
      {long_name + " a", true, ""},  // too long for a file name
      {"gw-plain 2> /tmp/f", true, "/tmp/f"},
      // Found, but the start fails: the shell tries the rest of PATH.
      {"gw-nointerp", false, ""},
      {"gw-twin", false, ""},
      {"/usr/local/sbin/gw-plain", true, ""},
      {"/usr/local/sbin/gw-dir", true, ""},
      {"/usr/local/sbin/gw-loop", true, ""},
      {"/tmp/" + long_name, true, ""},
      {"/usr/local/sbin/gw-nointerp", true, ""},
      {"/etc/passwd/x", true, ""},
      {"/usr/local/sbin/gw-loop > /tmp/f 2>&1", true, "/tmp/f"},
  };
  for (const auto &c : cases) expect_as_shell(c.line, c.direct, c.file);
  devbox::run("rm -rf /usr/local/sbin/gw-* /usr/local/bin/gw-*");
}

// The shell reads a line that begins with - or + as options of its own.
TEST_F(Runner, LinesThatBeginAsOptionsGoToTheShell) {
  const struct {
    const char *line;
    bool direct;
    const char *file;
  } cases[] = {
      {"-x /bin/true", false, ""},
      {"+x /bin/true", false, ""},
      {"-", false, ""},
      {"--help", false, ""},
      {"-true > /tmp/f", false, "/tmp/f"},
      // Not at the very start, the word is a command name.
      {" -x /bin/true", true, ""},
      {"'-x' /bin/true", true, ""},
  };
  for (const auto &c : cases) expect_as_shell(c.line, c.direct, c.file);
}

// A redirection to a name of the process's own descriptor means, in the
// shell, that descriptor as the redirections before it left it.
TEST_F(Runner, RedirectionsToOwnDescriptorsGoToTheShell) {
  ASSERT_EQ(devbox::run("ln -sfn /dev/stdout /tmp/out-link"), 0);
  const char *const lines[] = {
      "ls /no/such/dir > /tmp/f 2>/dev/stdout",
      "ls /no/such/dir > /tmp/f 2>/dev/fd/1",
      "ls /no/such/dir > /tmp/f 2>/proc/self/fd/1",
      "ls /no/such/dir > /tmp/f 2>>/dev/./stdout",
      "ls /no/such/dir > /tmp/f 2>/tmp/out-link",
      "/bin/echo a 2>/tmp/f >/dev/stderr",
      "echo a 2>/tmp/f >/dev/stderr",  // an echo the process writes itself
  };
  for (const char *line : lines) expect_as_shell(line, false, "/tmp/f");
}

// A line whose output is read starts without a shell when it is plain, and
// reads, reports and ends as through the shell.
TEST_F(Runner, ReadLineDirectStartMatchesTheShell) {
  struct {
    const char *line;
    bool direct;  // starts without a shell
  } cases[] = {
      {"date '+%Y-%m'", true},
      {"/bin/echo 'a  b' c", true},
      {"ls /no/such/dir", true},
      {"perl -MPOSIX -e 'kill 9, POSIX::getpid()'", true},
      {"nosuchprogram a b", false},
      {"/bin/echo x > /tmp/f", false},
      {"echo x", false},
      {"/bin/echo a | /bin/cat", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ProbeRun runs[2];
    for (int direct = 0; direct < 2; direct++)
      runs[direct] = probe({c.line}, direct == 1, false, true);
    EXPECT_EQ(runs[1].statuses, runs[0].statuses);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[0].shells, Lines{c.line});
    EXPECT_EQ(runs[1].shells, c.direct ? Lines{} : Lines{c.line});
  }
}

// The kernel's state as the tests compare it: the rules without counters,
// and the shaping of the port the lines use.
std::string kernel_state() {
  std::string rules, tc;
  devbox::run("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'", &rules);
  // Without the count of packets sent meanwhile.
  devbox::run(
      "{ tc qdisc show dev eth3; tc class show dev eth3; tc filter show dev eth3; }"
      " | sed 's/direct_packets_stat [0-9]*//'",
      &tc);
  return rules + tc;
}

void reset_kernel_state() {
  devbox::run(
      "for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done;"
      " tc qdisc del dev eth3 root 2>/dev/null; iptables -N probe_old");
  unlink("/tmp/switch");
}

// A caller that has closed some of 0, 1 and 2: a file that a line opens may
// take such a number, and the program must still get what the shell's
// program gets there (that file or nothing), and the line its status.
TEST_F(Runner, ClosedStandardDescriptorsStayAsTheShellLeavesThem) {
  // R: the program's report of its descriptors; F, E: files of the line.
  const char *const forms[] = {
      "R",          "R > F",           "R >> F",          "R 2> E",
      "R 2>&1",     "R > F 2>&1",      "R 2>&1 > F",      "R 2> E > F",
      "R > F 2> E", "R >/no/d/f",      "R 2> E >/no/d/f", "nosuchprogram 2> E",
      "echo x > F", "echo x 2>&1 > F",
  };
  const char *const closed_sets[] = {"0", "1", "2", "0,1", "0,2", "1,2", "0,1,2"};
  Lines lines;
  for (const char *form : forms) {
    const std::string n = std::to_string(lines.size());
    std::string line;
    for (const char *p = form; *p; p++) {
      if (*p == 'R')
        line += CMD_PROBE " --report-fds /tmp/r" + n;
      else if (*p == 'F' || *p == 'E')
        line += std::string("/tmp/") + (*p == 'F' ? 'f' : 'e') + n;
      else
        line += *p;
    }
    lines.push_back(line);
  }
  // What each line left: its status, the report, F and E.
  auto left = [&lines](const ProbeRun &run) {
    Lines what;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string n = std::to_string(i);
      what.push_back(lines[i] + " | " + (i < run.statuses.size() ? run.statuses[i] : "?") + " | " +
                     devbox::read_file("/tmp/r" + n) + " | " +
                     devbox::as_device_shell(devbox::read_file("/tmp/f" + n) + " | " +
                                             devbox::read_file("/tmp/e" + n)));
    }
    return what;
  };
  for (const char *closed : closed_sets) {
    SCOPED_TRACE(std::string("closed: ") + closed);
    Lines what[2];
    ProbeRun runs[2];
    std::string callers_fds;  // as the program of a line without redirections has them
    for (int direct = 0; direct < 2; direct++) {
      devbox::run("rm -f /tmp/r[0-9]* /tmp/f[0-9]* /tmp/e[0-9]*");
      runs[direct] = probe(lines, direct == 1, false, false, closed);
      what[direct] = left(runs[direct]);
      if (!direct) callers_fds = devbox::read_file("/tmp/r0");
    }
    EXPECT_EQ(what[1], what[0]);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    for (const std::string &l : runs[1].shells)
      EXPECT_NE(l.find(" 2>&1"), std::string::npos)
          << l << ": only 2>&1 without a 1 needs the shell";

    // Output that is read comes through a pipe that is the program's 1; 0 and
    // 2 stay as the caller has them.
    size_t one = callers_fds.find(" 1="), two = callers_fds.find(" 2=");
    ASSERT_TRUE(one != std::string::npos && two != std::string::npos) << callers_fds;
    std::string expected = callers_fds.substr(0, one) + " 1=pipe" + callers_fds.substr(two);
    for (int direct = 0; direct < 2; direct++) {
      SCOPED_TRACE(direct ? "output read, direct" : "output read, through the shell");
      devbox::run("rm -f /tmp/r0");
      ProbeRun run = probe({lines[0]}, direct == 1, false, true, closed);
      // The program fails (1) where its "err" cannot be written.
      EXPECT_EQ(run.statuses, Lines{strchr(closed, '2') ? "256 out" : "0 out"});
      EXPECT_EQ(devbox::read_file("/tmp/r0"), expected);
    }
  }

  // Nor does a batch send a line that the shell refuses: "2>&1" without a 1.
  const Lines refused = {"iptables -N probe_closed 2>&1"};
  std::string state[2];
  Lines statuses[2];
  for (int batched = 0; batched < 2; batched++) {
    reset_kernel_state();
    ProbeRun run = probe(refused, batched == 1, batched == 1, false, "1");
    statuses[batched] = run.statuses;
    state[batched] = kernel_state();
  }
  EXPECT_EQ(statuses[1], statuses[0]);
  EXPECT_EQ(state[1], state[0]);
  EXPECT_EQ(state[0].find("probe_closed"), std::string::npos) << state[0];
}

TEST_F(Runner, BatchMatchesLineByLine) {
  const Lines lines = {
      "iptables -N probe_old",  // exists: refused inside the batch
      "iptables -N probe_new",
      // Written at once; its message still follows those of the lines before
      // and comes before those of the lines after it.
      "echo 0 > /no/such/dir/switch",
      "iptables -A probe_new -s 10.9.0.1 -j ACCEPT",
      "iptables -t nat -N probe_nat",
      "iptables -D probe_new -s 10.9.0.99 -j ACCEPT",  // no such rule
      "iptables -t nat -A probe_nat -p tcp --dport 80 -j DNAT --to 10.9.0.2:8080",
      "iptables -A probe_new -m nosuchmatch --x -j DROP > /dev/null 2>&1",  // refused quietly
      "iptables -A probe_new -p udp --dport 53 -j ACCEPT",
      "iptables -A probe_new -m nosuchmatch --y -j DROP",  // refused, with its message
      "iptables -t mangle -A FORWARD -m string --string 'x.example' --algo bm -j DROP",
      "echo 1 > /tmp/switch",
      "tc qdisc del dev eth3 root >/dev/null 2>&1",  // nothing to delete yet
      "tc qdisc add dev eth3 root handle 13:0 htb default 2",
      "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 1000kbit",
      "tc class add dev eth3 parent 13:9 classid 13:2 htb rate 10kbit",  // no such parent
      "tc filter add dev eth3 parent 13:0 protocol ip prio 100 handle 5 fw classid 13:1",
      "iptables -S probe_new",  // reads what the lines before it made
      "iptables -I probe_new -s 10.9.0.3 -j DROP",
      "iptables   -D probe_new -s 10.9.0.1 -j ACCEPT",
      "iptables -t nat -D probe_nat -p tcp --dport 80 -j DNAT --to 10.9.0.2:8080",
      "iptables -t nat -D probe_nat -p tcp --dport 80 -j DNAT --to 10.9.0.2:8080",  // gone
      "ip link set eth3 up",
      "iptables -A probe_new -s 10.9.0.4 -j DROP",
      "iptables -X probe_nat -t nat",
  };
  reset_kernel_state();
  ProbeRun alone = probe(lines, true, false);
  std::string state_alone = kernel_state();
  std::string switch_alone = devbox::read_file("/tmp/switch");
  Lines trace_alone = devbox::shell_lines();

  EXPECT_EQ(trace_alone, lines);
  EXPECT_NE(alone.out.find("-A probe_new -p udp -m udp --dport 53 -j ACCEPT"), std::string::npos);
  EXPECT_NE(alone.err.find("Chain already exists"), std::string::npos) << alone.err;

  // Batched, also on a kernel without memory files (before 3.17), where
  // what the lines write is kept in temporary files instead.
  for (bool memfd : {true, false}) {
    SCOPED_TRACE(memfd ? "memory files" : "no memory files");
    if (!memfd) setenv("PROBE_NO_MEMFD", "1", 1);
    reset_kernel_state();
    ProbeRun batched = probe(lines, true, true);
    unsetenv("PROBE_NO_MEMFD");
    EXPECT_EQ(kernel_state(), state_alone);
    EXPECT_EQ(devbox::read_file("/tmp/switch"), switch_alone);
    EXPECT_EQ(devbox::shell_lines(), trace_alone);
    EXPECT_EQ(batched.out, alone.out);
    EXPECT_EQ(batched.err, alone.err);
    EXPECT_LT(batched.processes, alone.processes);
    // The line whose answer is read keeps its status.
    ASSERT_EQ(batched.statuses.size(), lines.size());
    EXPECT_EQ(batched.statuses[17], alone.statuses[17]);
  }
}

TEST_F(Runner, DeletesGoFirstOnlyWhenNothingBeforeThemCountsForThem) {
  // Rules in place before the batch; the lines then add, flush and delete in
  // one chain and another. A delete that went ahead of a line that could
  // change its outcome would leave another rule set or another message.
  const char *const in_place =
      "iptables -N pf; iptables -N other;"
      " iptables -A pf -i eth1 -j ACCEPT; iptables -A pf -o eth2 -j DROP;"
      " iptables -A pf -i eth3 -m state --state NEW -j ACCEPT;"
      " iptables -t mangle -A FORWARD -o eth1 -j DROP";
  const Lines lines = {
      "iptables -A nosuch -j DROP",  // refused: its message comes first
      "iptables -A other -s 10.9.0.1 -j ACCEPT",
      "iptables -D other -i eth7 -j DROP",                     // nothing to delete: ahead, alone
      "iptables -t nat -D POSTROUTING -o eth1 -j MASQUERADE",  // the same in another table
      "iptables -D gone -o eth9 -j DROP",                      // no such chain
      "iptables -D pf -o eth9 -j DROP",                        // twice: one after the other
      "iptables -D pf -o eth9 -j DROP",
      "iptables -D pf -i eth8 -j DROP 2>/dev/null",  // its message is dropped
      "iptables -A pf -p esp -j ACCEPT",
      "iptables -D pf -p 50 -j ACCEPT",  // the same rule by its number: not ahead
      "iptables -A pf -o eth4+ -j DROP",
      "iptables -D pf -o eth4+ -j DROP",  // the same rule, not ahead
      "iptables -A pf -i br0 -j ACCEPT",
      "iptables -D pf -i eth1 -j ACCEPT",    // in place, nothing before equals it: ahead
      "iptables -D pf ! -i eth1 -j ACCEPT",  // nothing to delete: ahead, alone
      "iptables -D pf -i eth3 -m state --state ESTABLISHED -j ACCEPT",  // looks in place
      "iptables -F other",
      "iptables -D other -s 10.9.0.1 -j ACCEPT",  // flushed before: not ahead
      "iptables -A pf -o eth2 -j DROP",
      "iptables -D pf -o eth2 -j DROP",  // two copies now: the first one goes
      "iptables -t mangle -A FORWARD -o eth5 -j DROP",
      "iptables -D FORWARD -t mangle -o eth1 -j DROP",  // other chain, other table: ahead
      "iptables -D FORWARD -t mangle -o eth1 -j DROP",  // the one before took it
      "iptables -N fresh",
      "iptables -D INPUT -i eth1 -j ACCEPT",  // a chain made before: not ahead
      "iptables -D pf 1",
      "iptables -D pf -i br0 -j ACCEPT",  // a delete by number before: not ahead
  };
  // The refused deletes run side by side on both backends here (nft, and
  // legacy iptables from 1.8.9, which waits for its lock).
  for (const char *backend : {"nft", "legacy"}) {
    SCOPED_TRACE(backend);
    ASSERT_TRUE(devbox::use_iptables_backend(backend));
    std::string state[2], err[2];
    Lines statuses[2];
    for (int batched = 0; batched < 2; batched++) {
      reset_kernel_state();
      ASSERT_EQ(devbox::run(in_place), 0);
      ProbeRun run = probe(lines, true, batched == 1);
      state[batched] = kernel_state();
      err[batched] = run.err;
      statuses[batched] = run.statuses;
      EXPECT_EQ(devbox::shell_lines(), lines);
    }
    EXPECT_EQ(state[1], state[0]);
    EXPECT_EQ(err[1], err[0]);
    EXPECT_NE(err[0].find("Bad rule"), std::string::npos) << err[0];
    EXPECT_NE(state[0].find("-A pf -o eth2 -j DROP"), std::string::npos) << state[0];
    EXPECT_EQ(statuses[1].size(), lines.size());
    reset_kernel_state();
  }
  ASSERT_TRUE(devbox::use_iptables_backend("nft"));
}

TEST_F(Runner, ADeleteTurnedAwayAtTheLockRunsAgainAlone) {
  // An iptables that gives up at a held xtables lock (status 4) said
  // nothing about the line: the line runs again, and only that answer
  // counts. The first iptables started here gives up once.
  ASSERT_TRUE(devbox::write_file("/usr/local/sbin/iptables",
                                 "#!/bin/sh\n"
                                 "if rm /tmp/lock-held 2>/dev/null; then\n"
                                 "  echo 'Another app is currently holding the xtables lock.' >&2\n"
                                 "  exit 4\n"
                                 "fi\n"
                                 "exec /usr/sbin/iptables \"$@\"\n",
                                 0755));
  const Lines lines = {
      "iptables -D pf -i eth7 -j DROP",
      "iptables -D pf -o eth7 -j DROP",
      "iptables -A pf -o eth2 -j DROP",
  };
  std::string state[2], err[2];
  for (int batched = 0; batched < 2; batched++) {
    reset_kernel_state();
    ASSERT_EQ(devbox::run("iptables -N pf"), 0);
    if (batched) {
      ASSERT_TRUE(devbox::write_file("/tmp/lock-held", ""));
    }
    ProbeRun run = probe(lines, true, batched == 1);
    state[batched] = kernel_state();
    err[batched] = run.err;
  }
  unlink("/usr/local/sbin/iptables");
  EXPECT_EQ(access("/tmp/lock-held", F_OK), -1);  // the fault did happen
  EXPECT_EQ(state[1], state[0]);
  EXPECT_EQ(err[1], err[0]);
  EXPECT_EQ(err[0],
            "iptables: Bad rule (does a matching rule exist in that chain?).\n"
            "iptables: Bad rule (does a matching rule exist in that chain?).\n");
}

TEST_F(Runner, RulesReadAheadGoneStaleCostNoChange) {
  // The rules in place are read when the batch's first line is queued.
  // Another process then changes the rule a later delete looks for, after
  // the read: the batch must still do what its lines do on the changed
  // rules.
  const struct {
    const char *name;
    const char *in_place;  // before the batch
    const char *outside;   // by another process, after the read
  } cases[] = {
      {"read in place, gone when sent", "iptables -A pf -i eth1 -j ACCEPT",
       "iptables -D pf -i eth1 -j ACCEPT"},
      {"read missing, there when sent", "true", "iptables -A pf -i eth1 -j ACCEPT"},
  };
  const Lines lines = {
      "iptables -A pf -o eth2 -j DROP",
      "iptables -D pf -i eth1 -j ACCEPT",
      "iptables -A pf -o eth3 -j DROP",
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Expected: the lines one by one, after the other process's change.
    reset_kernel_state();
    ASSERT_EQ(devbox::run(std::string("iptables -N pf && ") + c.in_place + " && " + c.outside), 0);
    ProbeRun alone = probe(lines, true, false);
    std::string expected = kernel_state();

    reset_kernel_state();
    ASSERT_EQ(devbox::run(std::string("iptables -N pf && ") + c.in_place), 0);
    Lines batch = lines;
    // The probe runs "@..." itself, outside the runner, once the read is done.
    batch.insert(batch.begin() + 1, std::string("@sleep 0.3; ") + c.outside);
    ProbeRun batched = probe(batch, true, true);
    EXPECT_EQ(kernel_state(), expected);
    EXPECT_EQ(batched.err, alone.err);
    EXPECT_EQ(devbox::shell_lines(), lines);
  }
}

TEST_F(Runner, BatchesLoseNoLineAndPrintEveryMessageInItsPlace) {
  // Each batch must leave the rules, output and error of its lines one by
  // one, with the two streams apart and in one file. The restore wrapper
  // of the cases with a fault stands in for a restore that fails without
  // naming a line (a complaint of a form not known, or killed): it commits
  // the number of sections in /tmp/restore-fault first, once. The runner's
  // read of the rules in place (a restore that lists them) goes through.
  ASSERT_TRUE(install_restore_fault(
      "read k how < /tmp/restore-fault; rm /tmp/restore-fault\n"
      "awk -v k=$k 'n == k { exit } { print } /^COMMIT$/ { n++ }' /tmp/restore-in "
      ">/tmp/restore-part\n"
      "[ $k -eq 0 ] || /usr/sbin/iptables-restore \"$@\" </tmp/restore-part || exit 9\n"
      "[ $how = kill ] && kill -9 $$\n"
      "echo 'iptables-restore: something went wrong' >&2; exit 1\n"));
  const Lines sections = {
      // Rules in place: pf -i eth1 ACCEPT, pf -o eth2 DROP. The sections:
      // the delete that goes ahead and the two adds; a delete that cannot
      // go first and an add; another such delete; the nat table's add.
      "iptables -A pf -i eth5 -j ACCEPT",
      "iptables -A pf -o eth2 -j DROP",
      "iptables -D pf -o eth2 -j DROP",
      "iptables -A pf -o eth6 -j DROP",
      "iptables -D pf -i eth1 -j ACCEPT",
      "iptables -D pf -i eth5 -j ACCEPT",
      "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE",
  };
  const std::string masquerade = "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE";
  const struct {
    const char *name;
    Lines lines;
    const char *fault;        // for the wrapper: sections that go in, then "kill" or "complain"
    const char *closed = "";  // the probe's --close
    const char *in_place = nullptr;  // the rules before the lines; null: those of `shared`
  } cases[] = {
      {"a rule the kernel refuses at commit",
       {"iptables -A INPUT -i eth0 -j ACCEPT",
        "iptables -t mangle -A macf -m mac --mac-source AA:BB:CC:DD:EE:01 -j DROP",
        "iptables -A INPUT -i eth2 -j ACCEPT", "iptables -A pf -p esp -j ACCEPT",
        "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE"},
       ""},
      {"warnings of rules that go in",
       {"iptables -A INPUT -i eth0 -j ACCEPT",
        "iptables -A pf -m iprange --src-range 10.0.0.9-10.0.0.1 -j DROP",
        "iptables -A pf -m iprange --dst-range 10.0.0.1-10.0.0.9 -j DROP",
        "iptables -A pf -i eth/1 -j DROP", "iptables -A INPUT -i eth2 -j ACCEPT"},
       ""},
      {"tc's warnings of classes that go in",
       {"tc qdisc add dev eth3 root handle 13:0 htb default 2",
        "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 100mbit",
        "iptables -A pf -m nosuchmatch -j DROP",
        "tc class add dev eth3 parent 13:0 classid 13:2 htb rate 10kbit 2>&1",
        "tc class add dev eth3 parent 13:0 classid 13:3 htb rate 10kbit 2>/dev/null",
        "=2own message", "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 1mbit",
        "tc class add dev eth3 parent 13:0 classid 13:5 htb rate 200mbit"},
       ""},
      {"the program's own messages among the lines'",
       {"iptables -A INPUT -i eth0 -j ACCEPT", "iptables -t nat -D POSTROUTING -o eth9 -j SNAT",
        "=2Error 1146: Table 'acconfig.MacFilter' doesn't exist", "=1a row refused",
        "iptables -A pf -m nosuchmatch -j DROP", "=2after the refused line",
        "iptables -A INPUT -i eth2 -j ACCEPT"},
       ""},
      {"no line named, nothing went in", sections, "0 complain"},
      {"no line named, one section went in", sections, "1 complain"},
      {"no line named, two sections went in", sections, "2 complain"},
      {"no line named, all but one went in", sections, "3 complain"},
      {"killed after two sections", sections, "2 kill"},
      {"tc stops at a line it cannot parse",
       {"tc qdisc add dev eth3 root handle 13:0 htb default 2",
        "tc class add dev eth3 parent 13:0 classid 13:zz htb rate 1mbit",
        "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 1mbit", "=2own message",
        "tc class add dev eth3 parent 13:0 classid 13:2 htb rate 1mbit",
        "tc class add dev eth3 parent 13:0 classid 13:yy htb rate 1mbit 2>&1",
        "tc class add dev eth3 parent 13:0 classid 13:3 htb rate 1mbit",
        "tc class add dev eth3 parent 13:0 classid 13:4 htb rate 1mbit"},
       ""},
      {"standard output closed",
       {"iptables -A nosuch1 -j DROP", "=2own message", "iptables -A nosuch2 -j DROP", "=1lost",
        "iptables -A INPUT -i eth2 -j ACCEPT"},
       "",
       "1"},
      {"standard error closed",
       {"iptables -A nosuch1 -j DROP 2>&1", "=1own message", "iptables -A nosuch2 -j DROP 2>&1",
        "iptables -A nosuch3 -j DROP", "iptables -S pf"},
       "",
       "2"},
      // Descriptor 1 as the probe left it: not passed on to what it starts.
      {"standard output close-on-exec",
       {"iptables -A nosuch1 -j DROP", CMD_PROBE " --report-fds /tmp/r0",
        "iptables -A nosuch2 -j DROP", "tc qdisc add dev eth3 root handle 13:0 htb default 2",
        CMD_PROBE " --report-fds /tmp/r0"},
       "",
       "1x"},
      {"the process ends inside its scope",
       {"iptables -A INPUT -i eth0 -j ACCEPT", "iptables -D pf -i eth7 -j DROP", "=2own message",
        "iptables -A pf -m nosuchmatch -j DROP",
        "tc qdisc add dev eth3 root handle 13:0 htb default 2", "!"},
       ""},
      // A rule replaced by one that differs only in its address or port:
      // the place before the replacing section must not pass for the one
      // after it.
      {"no line named after an address changed",
       {"iptables -D pf -s 10.0.0.1 -j DROP", "iptables -A pf -s 10.0.0.2 -j DROP", masquerade},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -s 10.0.0.1 -j DROP"},
      {"killed after an address changed",
       {"iptables -D pf -s 10.0.0.1 -j DROP", "iptables -A pf -s 10.0.0.2 -j DROP", masquerade},
       "1 kill",
       "",
       "iptables -N pf && iptables -A pf -s 10.0.0.1 -j DROP"},
      {"no line named after a port changed",
       {"iptables -D pf -p tcp -s 10.0.0.1 --dport 80 -j DROP",
        "iptables -A pf -p tcp -s 10.0.0.1 --dport 81 -j DROP", masquerade},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -p tcp -s 10.0.0.1 --dport 80 -j DROP"},
      {"killed after a port changed",
       {"iptables -D pf -p tcp -s 10.0.0.1 --dport 80 -j DROP",
        "iptables -A pf -p tcp -s 10.0.0.1 --dport 81 -j DROP", masquerade},
       "1 kill",
       "",
       "iptables -N pf && iptables -A pf -p tcp -s 10.0.0.1 --dport 80 -j DROP"},
      // A rule the batch adds, then replaces by one that differs in a
      // match the forms do not compare: iptables itself tells the two
      // places apart.
      {"no line named after a rule added",
       {"iptables -A pf -m state --state NEW -j ACCEPT",
        "iptables -D pf -m state --state NEW -j ACCEPT",
        "iptables -A pf -m state --state ESTABLISHED -j ACCEPT", masquerade},
       "1 complain",
       "",
       "iptables -N pf"},
      {"no line named after a rule added and replaced",
       {"iptables -A pf -m state --state NEW -j ACCEPT",
        "iptables -D pf -m state --state NEW -j ACCEPT",
        "iptables -A pf -m state --state ESTABLISHED -j ACCEPT", masquerade},
       "2 complain",
       "",
       "iptables -N pf"},
      // A rule in place deleted and added again behind one the batch adds
      // that differs from it only in a match the forms do not compare: the
      // place after the first section and the end hold the same rules in
      // another order. Line by line the rule in place ends last.
      {"no line named after a rule in place went behind a new one",
       {"iptables -A pf -m state --state ESTABLISHED -j ACCEPT",
        "iptables -D pf -m state --state NEW -j ACCEPT",
        "iptables -A pf -m state --state NEW -j ACCEPT"},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -m state --state NEW -j ACCEPT"},
      {"killed after a rule in place went behind a new one",
       {"iptables -A pf -m state --state ESTABLISHED -j ACCEPT",
        "iptables -D pf -m state --state NEW -j ACCEPT",
        "iptables -A pf -m state --state NEW -j ACCEPT"},
       "1 kill",
       "",
       "iptables -N pf && iptables -A pf -m state --state NEW -j ACCEPT"},
      {"no line named after a rule in place went behind one of another MAC",
       {"iptables -A pf -m mac --mac-source 02:00:00:00:00:02 -j ACCEPT",
        "iptables -D pf -m mac --mac-source 02:00:00:00:00:01 -j ACCEPT",
        "iptables -A pf -m mac --mac-source 02:00:00:00:00:01 -j ACCEPT"},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -m mac --mac-source 02:00:00:00:00:01 -j ACCEPT"},
      {"no line named after a rule in place went behind one of another string",
       {"iptables -A pf -m string --string new.example --algo bm -j DROP",
        "iptables -D pf -m string --string old.example --algo bm -j DROP",
        "iptables -A pf -m string --string old.example --algo bm -j DROP"},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -m string --string old.example --algo bm -j DROP"},
      {"no line named after a rule in place went behind one of another mark",
       {"iptables -A pf -j MARK --set-mark 2", "iptables -D pf -j MARK --set-mark 1",
        "iptables -A pf -j MARK --set-mark 1"},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -j MARK --set-mark 1"},
      {"no line named after a rule in place went behind one of another comment",
       {"iptables -A pf -m comment --comment new -j ACCEPT",
        "iptables -D pf -m comment --comment old -j ACCEPT",
        "iptables -A pf -m comment --comment old -j ACCEPT"},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -m comment --comment old -j ACCEPT"},
      // Another program adds a rule to a chain the batch leaves alone,
      // after the rules in place were read.
      {"no line named after another program changed another chain",
       {"iptables -A pf -o eth2 -j DROP", "@sleep 0.3; iptables -A INPUT -i eth7 -j ACCEPT",
        "iptables -A pf -o eth3 -j DROP", masquerade},
       "1 complain",
       "",
       "iptables -N pf"},
      // Long option spellings, whole and cut short, and a chain renamed
      // (iptables-save shows the jumps to it renamed).
      {"no line named after long option spellings",
       {"iptables -A pf --out eth4 --jump DROP",
        "iptables -A pf --in-interface eth3 --protocol tcp --source 10.0.0.3 --jump ACCEPT",
        masquerade},
       "1 complain",
       "",
       "iptables -N pf"},
      {"no line named after a chain renamed",
       {"iptables -E pf pf2", "iptables -A pf2 -o eth3 -j DROP", masquerade},
       "1 complain",
       "",
       "iptables -N pf && iptables -A pf -o eth2 -j DROP && iptables -A FORWARD -j pf"},
  };
  const char *const shared =
      "iptables -N pf && iptables -A pf -i eth1 -j ACCEPT && iptables -A pf -o eth2 -j DROP &&"
      " iptables -t mangle -N macf && iptables -t mangle -A OUTPUT -j macf";
  for (const char *backend : {"nft", "legacy"}) {
    ASSERT_TRUE(devbox::use_iptables_backend(backend));
    for (const auto &c : cases) {
      for (bool merged : {false, true}) {
        SCOPED_TRACE(std::string(backend) + ", " + c.name + (merged ? ", one file" : ""));
        if (merged) setenv("PROBE_MERGED", "1", 1);
        std::string state[2];
        ProbeRun runs[2];
        Lines trace[2];
        for (int batched = 0; batched < 2; batched++) {
          reset_kernel_state();
          ASSERT_EQ(devbox::run(c.in_place ? c.in_place : shared), 0);
          if (batched && c.fault[0]) {
            ASSERT_TRUE(devbox::write_file("/tmp/restore-fault", std::string(c.fault) + "\n"));
          }
          runs[batched] = probe(c.lines, batched == 1, batched == 1, false, c.closed);
          state[batched] = kernel_state();
          trace[batched] = devbox::shell_lines();
        }
        unsetenv("PROBE_MERGED");
        EXPECT_EQ(access("/tmp/restore-fault", F_OK), -1);  // the fault did happen
        EXPECT_EQ(state[1], state[0]);
        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_EQ(trace[1], trace[0]);
      }
    }
  }
  unlink("/usr/local/sbin/iptables-restore");
  ASSERT_TRUE(devbox::use_iptables_backend("nft"));
}

// Whoever reads the output may go away: the probe's standard output and
// error are then a pipe whose reader has gone. Line by line only a line's
// own program (or its shell) meets the broken pipe and dies of SIGPIPE;
// the lines after it still run and the process goes on. So must it in a
// batch, where the runner writes what the lines left for later, and with
// direct starts, where it prints the shell's words itself.
TEST_F(Runner, LinesAfterAnOutputWithoutReaderStillRun) {
  const struct {
    const char *name;
    Lines lines;    // "touch /tmp/made" follows them
    bool statuses;  // compared: no line here fails while queued (its run_cmd gives 0)
  } cases[] = {
      {"a refused line's message", {"iptables -A nosuch -j DROP"}, false},
      {"own messages among the lines'",
       {"=2own message", "iptables -A nosuch -j DROP", "=1another",
        "iptables -A INPUT -i eth5 -j ACCEPT"},
       false},
      {"tc's messages",
       {"tc qdisc add dev eth3 root handle 13:0 htb default 2",
        "tc class add dev eth3 parent 13:0 classid 13:zz htb rate 1mbit",
        "tc class add dev eth3 parent 13:9 classid 13:2 htb rate 1mbit",
        "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 1mbit"},
       false},
      // The shell dies writing its own message: the status tells.
      {"the shell's words for a program not found", {"nosuchprogram a"}, true},
      {"the shell's words for a program killed",
       {"perl -MPOSIX -e 'kill 9, POSIX::getpid()'"},
       true},
      {"the shell's words for a file it cannot create",
       {"iptables -A INPUT -i eth5 -j ACCEPT", "echo 0 > /no/such/dir/switch"},
       true},
  };
  for (const char *backend : {"nft", "legacy"}) {
    ASSERT_TRUE(devbox::use_iptables_backend(backend));
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(backend) + ", " + c.name);
      Lines lines = c.lines;
      lines.push_back("touch /tmp/made");
      std::string state[2];
      Lines statuses[2], trace[2];
      for (int batched = 0; batched < 2; batched++) {
        SCOPED_TRACE(batched ? "batched" : "line by line");
        reset_kernel_state();
        unlink("/tmp/made");
        ProbeRun run = probe(lines, batched == 1, batched == 1, false, "", true);
        EXPECT_EQ(access("/tmp/made", F_OK), 0);
        state[batched] = kernel_state();
        statuses[batched] = run.statuses;
        trace[batched] = devbox::shell_lines();
      }
      EXPECT_EQ(state[1], state[0]);
      EXPECT_EQ(trace[1], trace[0]);
      if (c.statuses) {
        EXPECT_EQ(statuses[1], statuses[0]);
      }
    }
  }
  ASSERT_TRUE(devbox::use_iptables_backend("nft"));
}

// How the caller left its signals and descriptors, and what it printed
// through stdio, must not change what the lines leave: a batch and direct
// starts leave the kernel state, statuses, output, messages and pending
// signals of the lines one by one through the shell.
TEST_F(Runner, CallerSideCornersMatchLineByLine) {
  const std::string qdisc = "tc qdisc add dev eth3 root handle 13:0 htb default 2";
  // Warned about as it goes in ("quantum ... is big"), refused the second time.
  const std::string big_class = "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 100mbit";
  const std::string queued = "iptables -A INPUT -i eth5 -j ACCEPT";
  const std::string killed = "perl -MPOSIX -e 'kill 9, POSIX::getpid()'";
  const Lines shell_words = {queued,          "echo 0 > /no/such/dir/x", "nosuchprogram a",
                             "/etc/passwd x", "ls / > /no/such/dir/f",   killed};
  const std::string terminates =
      "perl -MPOSIX -e 'kill 15, POSIX::getpid(); sleep 1; print qq(still running)'";
  const Lines stdio_first = {queued, "~1stdio text", "iptables -A nosuch -j DROP 2>&1",
                             "=1own message"};
  const std::string ignore_pipe = "PROBE_IGNORE=" + std::to_string(SIGPIPE);
  const std::string block_pipe = "PROBE_BLOCK=" + std::to_string(SIGPIPE);
  const struct {
    const char *name;
    Lines lines;
    ProbeOptions options;        // read_line, closed, reader_gone, env
    bool statuses;               // compared: no line fails while queued (its run_cmd gives 0)
    bool restore_warns = false;  // the restore warns after it took its lines
  } cases[] = {
      {"standard error close-on-exec: tc's warning and refusal",
       {qdisc, big_class, big_class},
       {false, "2x", false, {}},
       false},
      {"standard error close-on-exec: a restore's unforeseen warning",
       {queued},
       {false, "2x", false, {}},
       true,
       true},
      // The shell dies writing its words only where SIGPIPE would end it:
      // not ignored, and before it starts a program not blocked either.
      {"SIGPIPE at its default, no reader: the shell's words",
       shell_words,
       {false, "", true, {}},
       true},
      {"SIGPIPE ignored, no reader: the shell's words",
       shell_words,
       {false, "", true, {ignore_pipe}},
       true},
      {"SIGPIPE blocked, no reader: the shell's words",
       shell_words,
       {false, "", true, {block_pipe}},
       true},
      {"SIGPIPE at its default, no reader: a killed program's output read",
       {killed},
       {true, "", true, {}},
       true},
      {"SIGPIPE ignored, no reader: a killed program's output read",
       {killed},
       {true, "", true, {ignore_pipe}},
       true},
      {"SIGPIPE blocked, no reader: a killed program's output read",
       {killed},
       {true, "", true, {block_pipe}},
       true},
      {"SIGTERM blocked: the program's own SIGTERM ends it",
       {terminates},
       {false, "", false, {"PROBE_BLOCK=" + std::to_string(SIGTERM)}},
       true},
      {"SIGTERM ignored: ignored by the program too",
       {terminates},
       {false, "", false, {"PROBE_IGNORE=" + std::to_string(SIGTERM)}},
       true},
      {"stdio's text before an own message", stdio_first, {}, false},
      {"stdio's text before an own message, no reader", stdio_first, {false, "", true, {}}, false},
      // Sent by another process while the caller blocks it: pending for the
      // process, not for the thread, and it stays so.
      {"SIGPIPE blocked and pending, no reader: tc's refusal",
       {"@kill -PIPE $PPID", qdisc, qdisc},
       {false, "", true, {block_pipe, "PROBE_PENDING=1"}},
       false},
  };
  // The restore, as it takes lines it would warn about that no one foresaw.
  ASSERT_TRUE(
      devbox::write_file("/usr/local/sbin/iptables-restore",
                         "#!/bin/sh\n"
                         "/usr/sbin/iptables-restore \"$@\" || exit\n"
                         "[ -e /tmp/restore-warns ] && echo 'iptables-restore: warning' >&2\n"
                         "exit 0\n",
                         0755));
  for (const auto &c : cases) {
    bool tables = false;
    for (const std::string &l : c.lines) tables = tables || l.compare(0, 9, "iptables ") == 0;
    for (const char *backend : {"nft", "legacy"}) {
      if (!tables && strcmp(backend, "nft") != 0) continue;
      ASSERT_TRUE(devbox::use_iptables_backend(backend));
      SCOPED_TRACE(std::string(backend) + ", " + c.name);
      if (c.restore_warns) {
        ASSERT_TRUE(devbox::write_file("/tmp/restore-warns", ""));
      }
      std::string state[2];
      ProbeRun runs[2];
      for (int batched = 0; batched < 2; batched++) {
        reset_kernel_state();
        runs[batched] = probe(c.lines, batched == 1, batched == 1, c.options);
        state[batched] = kernel_state();
      }
      unlink("/tmp/restore-warns");
      EXPECT_EQ(state[1], state[0]);
      if (c.statuses) {
        EXPECT_EQ(runs[1].statuses, runs[0].statuses);
      }
      EXPECT_EQ(runs[1].out, runs[0].out);
      EXPECT_EQ(runs[1].err, runs[0].err);
      EXPECT_EQ(runs[1].pending, runs[0].pending);
    }
  }
  unlink("/usr/local/sbin/iptables-restore");
  ASSERT_TRUE(devbox::use_iptables_backend("nft"));
}

// A tc batch that stops early without telling where: killed (by a stand-in
// that passes tc the first input lines, then kills itself), or one whose
// end no wait can learn (SIGCHLD ignored: it is reaped unseen). Its markers
// show how far it got; the rest runs, and nothing runs twice.
TEST_F(Runner, ATcBatchThatStopsUnseenLeavesNoLineOut) {
  ASSERT_TRUE(devbox::write_file("/usr/local/sbin/tc",
                                 "#!/bin/sh\n"
                                 "if [ \"$*\" = '-force -batch -' ] && [ -e /tmp/tc-fault ]; then\n"
                                 "  read k < /tmp/tc-fault\n"
                                 "  rm /tmp/tc-fault\n"
                                 "  head -n $k | /usr/sbin/tc \"$@\"\n"
                                 "  kill -9 $$\n"
                                 "fi\n"
                                 "exec /usr/sbin/tc \"$@\"\n",
                                 0755));
  const Lines lines = {
      "tc qdisc add dev eth3 root handle 13:0 htb default 2",
      "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 1mbit",
      "tc class add dev eth3 parent 13:0 classid 13:1 htb rate 1mbit",  // there already
      "=2own message",
      "tc class add dev eth3 parent 13:0 classid 13:3 htb rate 1mbit",
      "tc class add dev eth3 parent 13:0 classid 13:4 htb rate 1mbit",
      "tc class add dev eth3 parent 13:0 classid 13:5 htb rate 1mbit",
      "tc class add dev eth3 parent 13:0 classid 13:6 htb rate 1mbit",
  };
  const std::string filter =
      "tc filter add dev eth3 parent 13:0 protocol ip prio 100 handle 800::5 u32 match ip dst "
      "10.0.0.1/32 classid 13:1";
  const std::string shaped =
      lines[0] + " && " + lines[1] +
      " && tc class add dev eth3 parent 13:0 classid 13:2 htb rate 1mbit && " + filter;
  const struct {
    const char *name;
    const char *fault;              // input lines the stand-in passes on, "" none
    bool unseen_end;                // PROBE_NO_WAIT
    Lines lines = {};               // none: those above
    std::string in_place = "true";  // the shaping before the lines
  } cases[] = {
      {"killed after two lines", "4", false},
      // On a line that failed, so that running it again changes nothing.
      {"killed while on the third line", "5", false},
      {"killed after all but one line", "12", false},
      {"end not learnt", "", true},
      // Killed after the line went in, before its marker: its object tells,
      // as the line run again would be refused.
      {"killed right after the qdisc went in", "1", false},
      {"killed right after a class went in", "3", false},
      {"killed right after a filter with a handle went in",
       "5",
       false,
       {lines[0], lines[1], filter, lines[4]}},
      {"killed right after a leaf qdisc went in",
       "5",
       false,
       {lines[0], lines[1], "tc qdisc add dev eth3 parent 13:1 handle 102: pfifo limit 10",
        lines[4]}},
      {"killed right after a class was deleted",
       "1",
       false,
       {"tc class del dev eth3 classid 13:2",
        "tc class add dev eth3 parent 13:0 classid 13:3 htb rate 1mbit"},
       shaped},
      {"killed right after a filter was deleted",
       "1",
       false,
       {"tc filter del dev eth3 parent 13:0 protocol ip prio 100 handle 800::5 u32", lines[4]},
       shaped},
      {"killed right after the root qdisc was deleted",
       "1",
       false,
       {"tc qdisc del dev eth3 root", lines[0], lines[1]},
       shaped},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unseen_end) setenv("PROBE_NO_WAIT", "1", 1);
    std::string state[2];
    ProbeRun runs[2];
    for (int batched = 0; batched < 2; batched++) {
      reset_kernel_state();
      ASSERT_EQ(devbox::run(c.in_place), 0);
      if (batched && c.fault[0]) {
        ASSERT_TRUE(devbox::write_file("/tmp/tc-fault", std::string(c.fault) + "\n"));
      }
      runs[batched] = probe(c.lines.empty() ? lines : c.lines, batched == 1, batched == 1);
      state[batched] = kernel_state();
    }
    unsetenv("PROBE_NO_WAIT");
    EXPECT_EQ(access("/tmp/tc-fault", F_OK), -1);  // the fault did happen
    EXPECT_EQ(state[1], state[0]);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
  }
  unlink("/usr/local/sbin/tc");
}

// Any thread may run lines at any time. A scope is its thread's: a line of
// another thread runs at once, and that thread's own scope batches its own
// lines, sent when it closes, whatever the other scope still holds.
TEST_F(Runner, AScopeTakesOnlyTheLinesOfItsThread) {
  reset_kernel_state();
  auto in_place = [](const char *interface) {
    return devbox::iptables_has("filter", std::string("INPUT -i ") + interface + " -j ACCEPT");
  };
  // The two threads take turns: each waits for its number.
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;
  auto wait_turn = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return turn == n; });
  };
  auto pass_turn = [&](int n) {
    std::lock_guard<std::mutex> lock(mutex);
    turn = n;
    changed.notify_all();
  };
  std::thread other([&] {
    wait_turn(0);
    {
      CmdBatch batch;
      run_cmd("iptables -A INPUT -i eth5 -j ACCEPT");
      write_in_order(1, "other thread\n");
      pass_turn(1);
      wait_turn(2);
    }
    pass_turn(3);
  });
  wait_turn(1);
  EXPECT_FALSE(in_place("eth5"));  // queued in the other thread's scope
  EXPECT_EQ(run_cmd("iptables -A INPUT -i eth6 -j ACCEPT"), 0);
  EXPECT_TRUE(in_place("eth6"));
  testing::internal::CaptureStdout();
  write_in_order(1, "this thread\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "this thread\n");
  {
    CmdBatch batch;
    run_cmd("iptables -A INPUT -i eth7 -j ACCEPT");
    EXPECT_FALSE(in_place("eth7"));
  }
  EXPECT_TRUE(in_place("eth7"));
  EXPECT_FALSE(in_place("eth5"));
  testing::internal::CaptureStdout();
  pass_turn(2);
  wait_turn(3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "other thread\n");
  other.join();
  EXPECT_TRUE(in_place("eth5"));
}

// A restore that fails without naming a line is followed up from the marks
// its sections leave, also when another program changes a chain the lines
// touch meanwhile: each line goes in once. Only where the marks cannot be
// read (no wait learns the end of any program) is nothing sent a second
// time, and each line not sent again is named on standard error in its
// place.
TEST_F(Runner, ARestoreThatFailsWithoutNamingALineIsFollowedUpFromItsMarks) {
  ASSERT_TRUE(
      install_restore_fault("rm /tmp/restore-fault\n"
                            "awk '{ print } /^COMMIT$/ { exit }' /tmp/restore-in | "
                            "/usr/sbin/iptables-restore \"$@\" || exit 9\n"
                            "echo 'iptables-restore: something went wrong' >&2; exit 1\n"));
  const std::string not_sent =
      "iptables-restore did not tell which lines went in; not sent again: ";
  const struct {
    const char *name;
    Lines lines;
    bool fault;            // the restore commits its first section, then complains
    bool children_unseen;  // SIGCHLD ignored: the end of no child is learnt
    bool named;            // every line is named as not sent again
    const char *rules;     // iptables -S pf, then iptables -t nat -S POSTROUTING
  } cases[] = {
      {"another program changed a chain the lines touch",
       {"iptables -A pf -o eth2 -j DROP", "@sleep 0.3; iptables -A pf -i eth7 -j ACCEPT",
        "iptables -A pf -o eth3 -j DROP", "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE"},
       true,
       false,
       false,
       "-N pf\n-A pf -i eth7 -j ACCEPT\n-A pf -o eth2 -j DROP\n-A pf -o eth3 -j DROP\n"
       "-P POSTROUTING ACCEPT\n-A POSTROUTING -o eth1 -j MASQUERADE\n"},
      {"the restore's end is not learnt",
       {"iptables -A pf -o eth2 -j DROP", "iptables -N fresh",
        "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE"},
       false,
       true,
       true,
       "-N pf\n-A pf -o eth2 -j DROP\n"
       "-P POSTROUTING ACCEPT\n-A POSTROUTING -o eth1 -j MASQUERADE\n"},
  };
  for (const char *backend : {"nft", "legacy"}) {
    ASSERT_TRUE(devbox::use_iptables_backend(backend));
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(backend) + ", " + c.name);
      reset_kernel_state();
      ASSERT_EQ(devbox::run("iptables -N pf"), 0);
      if (c.fault) {
        ASSERT_TRUE(devbox::write_file("/tmp/restore-fault", ""));
      }
      if (c.children_unseen) signal(SIGCHLD, SIG_IGN);
      ProbeRun run = probe(c.lines, true, true);
      signal(SIGCHLD, SIG_DFL);
      EXPECT_EQ(access("/tmp/restore-fault", F_OK), -1);
      EXPECT_EQ(devbox::output_of(
                    "iptables -S pf 2>/dev/null && iptables -t nat -S POSTROUTING 2>/dev/null"),
                c.rules);
      std::string err;
      for (const std::string &l : c.lines)
        if (c.named && l[0] != '@') err += not_sent + l + "\n";
      EXPECT_EQ(run.err, err);
      // The marks went with their sections, or with the follow-up.
      EXPECT_EQ(devbox::output_of("iptables-save 2>/dev/null | grep -c gwmark"), "0\n");
    }
  }
  unlink("/usr/local/sbin/iptables-restore");
  ASSERT_TRUE(devbox::use_iptables_backend("nft"));
}

// A runner killed between its restore and the follow-up leaves its marks in
// place; the next restore that sees them removes them, as their process no
// longer runs.
TEST_F(Runner, MarksOfARunnerKilledAfterItsRestoreGoWithTheNextOne) {
  // Kills the process that started it once the restore's first section
  // went in.
  ASSERT_TRUE(
      install_restore_fault("rm /tmp/restore-fault\n"
                            "awk '{ print } /^COMMIT$/ { exit }' /tmp/restore-in | "
                            "/usr/sbin/iptables-restore \"$@\"\n"
                            "kill -9 $PPID; exit 1\n"));
  const std::string marks = "iptables-save 2>/dev/null | grep -c gwmark";
  for (const char *backend : {"nft", "legacy"}) {
    SCOPED_TRACE(backend);
    ASSERT_TRUE(devbox::use_iptables_backend(backend));
    reset_kernel_state();
    ASSERT_EQ(devbox::run("iptables -N pf"), 0);
    ASSERT_TRUE(devbox::write_file("/tmp/restore-fault", ""));
    const std::string probe_lines = std::string(CMD_PROBE) +
                                    " /tmp/probe.status --batch 'iptables -A pf -o eth2 -j DROP'"
                                    " 'iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE'";
    int status = devbox::run(probe_lines);
    EXPECT_NE(status, 0);  // killed
    EXPECT_NE(devbox::output_of(marks), "0\n");
    EXPECT_EQ(devbox::run(probe_lines), 0);
    EXPECT_EQ(devbox::output_of(marks), "0\n");
  }
  unlink("/usr/local/sbin/iptables-restore");
  ASSERT_TRUE(devbox::use_iptables_backend("nft"));
}

}  // namespace
