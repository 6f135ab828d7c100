/*
 * Runs commands, edits sandbox files and reads back the logs that other processes write under
 * /run/devbox. The log readers open their file anew on each call, so the polling waits see lines
 * added meanwhile. Syslog needs more care: a mark is sent through the same socket and awaited in
 * the file before the messages are read or cleared. Most of the iptables and set-up helpers are
 * thin layers over run(), which forks a shell and turns its end into one number.
 */
#include "devbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace devbox {
namespace {

const char kDir[] = "/run/devbox";

std::vector<std::string> lines_of(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const char kSyslogSocket[] = "/dev/log";
const char kSyslogFile[] = "/run/devbox/syslog.log";
// The listener writes a datagram without "<PRI>" as it came, so a mark of
// this form cannot be taken for a program's message.
const char kSyncMark[] = "devbox-sync ";

// Marks are dropped here, so tests see only messages of programs. rfind with position 0 can match
// only at the start of the line.
std::vector<std::string> syslog_messages() {
  std::vector<std::string> lines = lines_of(kSyslogFile);
  std::vector<std::string> messages;
  for (std::string &line : lines)
    if (line.rfind(kSyncMark, 0) != 0) messages.push_back(std::move(line));
  return messages;
}

// The socket keeps datagrams in the order they were sent, from whatever
// sender: once a mark sent now is in the file, so is every message sent
// before it. False when no listener takes the mark or it never shows; never
// sends outside the sandbox, where /dev/log is the host's logger.
bool sync_syslog() {
  if (!in_devbox()) return false;
  static std::atomic<unsigned> sent_marks{0};
  // Process id and counter make each mark distinct: the second one of process 812 is "devbox-sync
  // 812.2". A repeated mark could be found from an earlier call and end the wait too soon.
  std::string mark = kSyncMark + std::to_string(getpid()) + "." + std::to_string(++sent_marks);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSyslogSocket);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n =
      sendto(fd, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  close(fd);
  if (n != static_cast<ssize_t>(mark.size())) return false;
  // Rereads the file about every millisecond for up to three seconds, since the listener writes it
  // in its own time.
  return wait_until(
      [&] {
        for (const auto &line : lines_of(kSyslogFile))
          if (line == mark) return true;
        return false;
      },
      3000, 1);
}

}  // namespace

// Both signs are required: DEVBOX set to exactly "1" and /run/devbox present as a directory.
// Either one alone counts as outside.
bool in_devbox() {
  const char *flag = std::getenv("DEVBOX");
  struct stat st;
  return flag && std::strcmp(flag, "1") == 0 && stat(kDir, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> text_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string as_device_shell(std::string text) {
  const std::string sandbox = "/usr/bin/dash: ";
  // Each replacement shortens the text by 11 characters, so searching again from the start still
  // ends. "/usr/bin/dash: 1: x" becomes "sh: 1: x".
  for (size_t pos; (pos = text.find(sandbox)) != std::string::npos;)
    text.replace(pos, sandbox.size(), "sh: ");
  return text;
}

std::vector<std::string> calls() { return lines_of(std::string(kDir) + "/calls.log"); }

std::vector<std::string> shell_lines() { return lines_of(std::string(kDir) + "/cmd.log"); }

std::vector<std::string> recorded_shell_lines() { return lines_of(std::string(kDir) + "/sh.log"); }

std::vector<std::string> shell_lines_starting(const std::string &prefix) {
  std::vector<std::string> found;
  for (const std::string &line : shell_lines())
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

void clear_logs() {
  write_file(std::string(kDir) + "/calls.log", "");
  write_file(std::string(kDir) + "/sh.log", "");
  // Kept in place (not replaced): processes append to it through descriptors
  // they hold open.
  write_file(std::string(kDir) + "/cmd.log", "", 0600);
  // Messages still on their way would land in the emptied file.
  sync_syslog();
  // Emptied last, which also removes the mark that sync_syslog() has just sent.
  write_file(kSyslogFile, "");
}

std::vector<std::string> syslog_lines() {
  // ADD_FAILURE does not return, so the messages found so far are still handed back and the test
  // can show them.
  if (!sync_syslog())
    ADD_FAILURE() << "no syslog listener answers on " << kSyslogSocket
                  << " (devbox starts the built tests/sandbox/devbox-syslog)";
  return syslog_messages();
}

bool wait_until(const std::function<bool()> &ready, int timeout_ms, int poll_ms) {
  // The steady clock keeps the limit right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  // Catches a condition that came true during the last sleep, and gives a zero timeout its single
  // check.
  return ready();
}

// Reads the file without sending a mark: the awaited message may not have been sent yet, so
// catching up once would prove nothing.
bool wait_for_syslog(const std::string &prefix, int timeout_ms) {
  return wait_until(
      [&] {
        for (const auto &line : syslog_messages())
          if (line.rfind(prefix, 0) == 0) return true;
        return false;
      },
      timeout_ms);
}

bool wait_for_call(const std::string &call, int timeout_ms) {
  return wait_until(
      [&] {
        // The call has to end at a word boundary: "tc qdisc" matches "tc qdisc add" but not "tc
        // qdiscs".
        for (const auto &line : calls())
          if (line.compare(0, call.size(), call) == 0 &&
              (line.size() == call.size() || line[call.size()] == ' '))
            return true;
        return false;
      },
      timeout_ms);
}

int run(const std::string &cmd, std::string *output) {
  int pipefd[2];
  // With O_CLOEXEC the shell keeps only the copies that dup2 makes on 1 and 2. A leftover write
  // end would hold back the end of file the parent reads for.
  if (output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (output) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (output) {
      dup2(pipefd[1], 1);
      dup2(pipefd[1], 2);
    }
    // The real shell, so that helper commands stay out of sh.log.
    execl("/usr/bin/dash", "dash", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process; 127 is also the shell's status for a command not found.
    _exit(127);
  }
  if (output) {
    // The parent's own write end must be closed, or the read loop would never see the end of the
    // output.
    close(pipefd[1]);
    output->clear();
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid: a child that fills the pipe would otherwise block
    // while the parent waits for it. A background process that keeps the output open prolongs this
    // loop.
    while ((n = read(pipefd[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      output->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A command that calls exit 3 gives 3; a shell killed by SIGKILL gives 128 + 9 = 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string output_of(const std::string &cmd) {
  std::string out;
  run(cmd, &out);
  return out;
}

std::string netorchd(const std::string &words, int *status) {
  std::string out;
  int rc = run(std::string(GW_NETORCHD_BIN) + " " + words, &out);
  if (status) *status = rc;
  return out;
}

// A file that cannot be opened leaves nothing to insert, so it reads the same as an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool use_iptables_backend(const std::string &backend) {
  std::string cmd;
  // For "nft" the links lead to iptables-nft, iptables-nft-restore and iptables-nft-save. Joined
  // by &&, the first failing ln stops the rest and makes the result false.
  for (const char *suffix : {"", "-restore", "-save"})
    cmd += std::string(cmd.empty() ? "" : " && ") + "ln -sf /usr/sbin/iptables-" + backend +
           suffix + " /etc/alternatives/iptables" + suffix;
  return run(cmd) == 0;
}

pid_t next_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  // The child is reaped at once, so it stays behind neither as a zombie nor for a later wait.
  waitpid(p, nullptr, 0);
  return p;
}

bool add_settings(const std::string &lines) {
  // The old text is read while the arguments are evaluated, before write_file truncates the same
  // file.
  return write_file("/etc/gateway.conf", read_file("/etc/gateway.conf") + lines, 0600);
}

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode is the caller's, also for a file that existed already.
  struct stat st;
  // The mode given to open counts only for a new file and is cut by the umask. fchmod is called
  // only when the bits differ, so a file with the right mode needs no right to change it.
  bool ok = fstat(fd, &st) == 0 && ((st.st_mode & 07777) == mode || fchmod(fd, mode) == 0);
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may take only part of the text; the loop goes on from the bytes already done and
    // retries when a signal interrupts it.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // close stands first so that the descriptor is released even after a failed write, and its own
  // error counts as failure too.
  return close(fd) == 0 && ok;
}

void write_config(const std::string &name, const std::string &text) {
  ASSERT_TRUE(write_file("/var/config/" + name, text)) << name;
}

void stub_fail(const std::string &name, int rc) {
  // The file stays until it is written again; clear_logs() does not touch it.
  write_file(std::string(kDir) + "/stub-" + name + ".rc", std::to_string(rc) + "\n");
}

void stub_output(const std::string &name, const std::string &text) {
  write_file(std::string(kDir) + "/stub-" + name + ".out", text);
}

bool install(const std::string &src, const std::string &dst) {
  // symlink refuses an existing name, so the old entry goes first; one that was not there is no
  // error.
  if (unlink(dst.c_str()) != 0 && errno != ENOENT) return false;
  return symlink(src.c_str(), dst.c_str()) == 0;
}

bool use_real(const std::string &name) {
  std::string real = "/usr/libexec/devbox/real/" + name;
  // Checked here because symlink would succeed for a target that does not exist.
  if (access(real.c_str(), X_OK) != 0) return false;
  return install(real, "/usr/sbin/" + name);
}

std::vector<std::string> iptables_rules(const std::string &table, const std::string &chain) {
  std::string out;
  // Error text lands in the output as well, but the "-A " filter drops it: a missing chain and an
  // empty one both give no rules.
  run("iptables -t " + table + " -S " + chain, &out);
  std::vector<std::string> rules;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-A ", 0) == 0) rules.push_back(line);
  return rules;
}

bool iptables_has(const std::string &table, const std::string &rule) {
  // The exit status alone decides, so a missing chain also answers false.
  return run("iptables -t " + table + " -C " + rule + " 2>/dev/null") == 0;
}

}  // namespace devbox
