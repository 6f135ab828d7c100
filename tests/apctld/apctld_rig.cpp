/*
 * Runs the daemon as a child process and gathers what it leaves behind. Start writes the settings
 * file, empties the event sink and the logs, then forks; later calls read the output file, the
 * sink, the syslog record and /proc. WaitExit and Stop reap the child and set pid_ back to -1,
 * which the other methods take as "no process". The settings, output and sink paths are fixed, so
 * two daemons at once would overwrite each other's files.
 */
#include "apctld_rig.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "devbox.h"
#include "testdb.h"

namespace apctld_test {

namespace {

const char kOutput[] = "/run/apctld-output";
// Read only once: after the first Start the file also holds that start's additions, and reading it
// again would pile them up.
std::string g_base_settings;

}  // namespace

std::string ScaledSettings() {
  return std::string("AP_EVENT_SINK=\"") + kEventSink +
         "\"\n"
         "APCTLD_PERIOD_MIN_MS=\"100\"\n"
         "APCTLD_PERIOD_SPREAD_MS=\"100\"\n"
         "APCTLD_REFRESH_PAUSE_MIN_MS=\"50\"\n"
         "APCTLD_REFRESH_PAUSE_SPREAD_MS=\"50\"\n"
         "APCTLD_PROBE_PAUSE_MIN_MS=\"20\"\n"
         "APCTLD_PROBE_PAUSE_SPREAD_MS=\"50\"\n"
         "APCTLD_LOOKUP_PAUSE_MS=\"50\"\n"
         "APCTLD_HANDOVER_PAUSE_US=\"500\"\n"
         "APCTLD_DB_RETRY_MS=\"200\"\n"
         "APCTLD_OFFLINE_RETRY_MS=\"100\"\n";
}

Daemon::~Daemon() { Stop(); }

// Call Stop before a second Start, since fork overwrites pid_ and the earlier child could no
// longer be reaped. After a false from the readiness wait the child may still be running.
bool Daemon::Start(const std::string &extra, bool wait_ready, long address_space) {
  // The settings as the test process found them (with the SNMP time-outs
  // of PrepareProcess), then the daemon's own.
  if (g_base_settings.empty()) g_base_settings = devbox::read_file("/etc/gateway.conf");
  // The first line of a key wins: `extra` overrides everything after it.
  if (!devbox::write_file("/etc/gateway.conf", extra + ScaledSettings() + g_base_settings, 0600))
    return false;
  // Emptied before the fork, so a readiness line or event of an earlier run cannot satisfy a wait.
  devbox::write_file(kEventSink, "");
  devbox::clear_logs();
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(kOutput, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // Set in the child, so the test process stays unlimited; the limit survives the exec.
    if (address_space > 0) {
      struct rlimit r = {static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space)};
      setrlimit(RLIMIT_AS, &r);
    }
    execl(program_.c_str(), "apctld", static_cast<char *>(nullptr));
    // Reached only when execl fails; WaitExit then returns 127.
    _exit(127);
  }
  if (pid_ < 0) return false;
  if (!wait_ready) return true;
  return devbox::wait_for_syslog("<14>Wireless Controller Server: Waiting for traps/informs",
                                 20000);
}

int Daemon::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!devbox::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms, 20))
    return -1;
  pid_ = -1;
  // A normal exit with 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Daemon::output() const { return devbox::read_file(kOutput); }

int Daemon::threads() const {
  if (pid_ <= 0) return -1;
  std::istringstream in(devbox::read_file("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

bool Daemon::alive() const {
  if (pid_ <= 0) return false;
  std::istringstream in(devbox::read_file("/proc/" + std::to_string(pid_) + "/status"));
  // An unreaped child keeps its /proc entry, so the state letter has to be checked too.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  return false;
}

std::vector<std::string> Events() {
  std::vector<std::string> out;
  std::istringstream in(devbox::read_file(kEventSink));
  for (std::string line; std::getline(in, line);) {
    // Only the first plus counts: "stamp+ip+mac+1" becomes "ip+mac+1".
    size_t plus = line.find('+');
    out.push_back(plus == std::string::npos ? line : line.substr(plus + 1));
  }
  return out;
}

namespace {
const char kDbLink[] = "/run/apctld-db.sock";
}

DbLink::DbLink() { restore(); }
DbLink::~DbLink() { restore(); }
std::string DbLink::setting() const { return std::string("DB_SOCKET=\"") + kDbLink + "\"\n"; }
void DbLink::cut() { unlink(kDbLink); }
void DbLink::restore() {
  // symlink fails on an existing name, so the old link goes first.
  unlink(kDbLink);
  const char *server = getenv("GW_TESTDB_SOCKET");
  symlink(server && server[0] ? server : GW_TESTDB_SOCKET, kDbLink);
}

int SendTrap(const std::string &args) {
  return devbox::run(std::string(SIMAP_PATH) + " trap " + args + " 2>&1");
}

std::string Cell(const std::string &sql) {
  std::vector<testdb::Row> rows = testdb::query_rows(sql);
  if (rows.empty() || rows[0].empty()) return "<no row>";
  return rows[0][0];
}

std::vector<std::string> DaemonSyslog(const std::string &part) {
  std::vector<std::string> out;
  for (const std::string &l : devbox::syslog_lines())
    if (l.find("Wireless Controller Server:") != std::string::npos &&
        l.find(part) != std::string::npos)
      out.push_back(l);
  return out;
}

}  // namespace apctld_test
