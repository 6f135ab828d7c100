/*
 * Runs a simulator as a child process for each SimAp object and turns the journal it writes into
 * data that tests can check. The constructor makes a private temporary directory, starts the child
 * with its journal and ready paths there, and normally waits for the ready file; the destructor
 * stops the child and removes the directory. The journal readers reopen the file on each call, so
 * they see what has been written so far. PrepareProcess has to come first, because the time-outs
 * must be in the settings before anything reads them.
 */
#include "simap_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "devbox.h"
#include "snmp_session.h"
#include "testdb.h"

namespace apsnmp {

namespace {

std::once_flag g_once;
bool g_ready = false;

void PrepareOnce() {
  // Appended before the first setting is read: the settings are read once
  // per process.
  if (!devbox::add_settings("SNMP_TIMEOUT_MS=\"" + std::to_string(kShortTimeoutMs) + "\"\n" +
                            "SNMP_BULK_TIMEOUT_MS=\"" + std::to_string(kBulkTimeoutMs) + "\"\n"))
    return;
  SnmpLibraryInit("apsnmp-test");
  g_ready = true;
}

}  // namespace

void PrepareProcess() {
  // The settings and library are set up once per process, but the fixture is loaded on every call.
  // If the one attempt fails, g_ready stays false and each later call fails too.
  std::call_once(g_once, PrepareOnce);
  ASSERT_TRUE(g_ready) << "cannot write /etc/gateway.conf";
  ASSERT_EQ(SnmpShortTimeoutMs(), kShortTimeoutMs);
  ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/ap_tables.sql")) << testdb::last_error();
}

SimAp::SimAp(const std::vector<std::string> &args, bool wait) {
  char tmpl[] = "/tmp/simapXXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  // Set only after mkdtemp succeeds. Otherwise dir_ stays empty and pid_ stays -1, so the
  // destructor has nothing to stop or remove.
  dir_ = tmpl;
  journal_ = dir_ + "/journal";
  ready_ = dir_ + "/ready";

  std::vector<std::string> all = {SIMAP_PATH, "--journal", journal_, "--ready", ready_};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers refer to the strings in all, which must not be changed or resized before execv.
  for (std::string &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (wait) WaitReady();
}

bool SimAp::WaitReady() {
  if (pid_ <= 0) return false;
  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is set before the first access check, so a file that appears between the check and
  // poll still wakes it.
  inotify_add_watch(ino, dir_.c_str(), IN_MOVED_TO | IN_CREATE);
  // Wait for the ready file (or the child's early end), never a fixed pause.
  bool ready = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(ready_.c_str(), F_OK) != 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "simap ended before it was ready, status " << status;
      // The child has been reaped here, so the destructor must not signal or wait for this pid.
      pid_ = -1;
      ready = false;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "simap not ready after 10 s";
      ready = false;
      break;
    }
    struct pollfd p = {ino, POLLIN, 0};
    // The 100 ms limit also lets the loop notice a child that ended or a passed deadline, neither
    // of which raises a directory event.
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      while (read(ino, buf, sizeof buf) > 0) {
      }
    }
  }
  close(ino);
  return ready;
}

SimAp::~SimAp() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a test that stopped it may have ended early
    int status;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) devbox::run("rm -rf '" + dir_ + "'");
}

std::vector<std::string> SimAp::lines() const {
  std::vector<std::string> out;
  std::ifstream in(journal_);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::vector<std::string> SimAp::lines_with(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const std::string &l : lines())
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

std::vector<Request> SimAp::requests(const std::string &ap) const {
  std::vector<Request> out;
  for (const std::string &l : lines_with("REQ " + ap + " ")) {
    std::istringstream in(l);
    Request r;
    std::string tag, n, b;
    in >> tag >> r.ap >> r.version >> r.community >> r.type >> n;
    while (in >> b) r.bindings.push_back(b);
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> SimAp::sets(const std::string &ap) const {
  std::vector<std::string> out;
  for (const std::string &l : lines_with("SET " + ap + " ")) out.push_back(l.substr(5 + ap.size()));
  return out;
}

void SimAp::clear() {
  int fd = open(journal_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

std::string Oid(const std::string &suffix) { return "1.3.6.1.4.1.32473.100." + suffix; }

std::string MacOf(const std::string &ip) {
  unsigned char b[4] = {0, 0, 0, 0};
  inet_pton(AF_INET, ip.c_str(), b);
  char text[20];
  snprintf(text, sizeof text, "00:1A:2B:%02X:%02X:%02X", b[1], b[2], b[3]);
  return text;
}

std::string DevStatusOf(const std::string &ip) {
  auto rows = testdb::query_rows("select Dev_Status from DevInfo where Dev_Ipaddress='" + ip + "'");
  return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}

void AddDevRow(const std::string &ip) {
  ASSERT_TRUE(
      testdb::exec("insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_Status, "
                   "Dev_Wlan_Sta_Num, Dev_Wlan_Sta_Num_sec) values (" +
                   std::to_string(ntohl(inet_addr(ip.c_str()))) + ", '" + ip + "', '1', '3', '4')"))
      << testdb::last_error();
}

}  // namespace apsnmp
