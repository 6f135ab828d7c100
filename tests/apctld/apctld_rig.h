// Test side of apctld: the daemon started as a program inside the sandbox
// with scaled waits, its event lines, its output, its threads, and
// notifications sent to it by `simap trap`.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "simap_peer.h"

namespace apctld_test {

// The event sink the daemon writes to.
constexpr char kEventSink[] = "/run/apctld-events";

// Settings every daemon of the tests runs with: the device's waits divided by
// about a hundred (a watch period of 100-200 ms, a re-read every sixth).
std::string ScaledSettings();

class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Writes `extra` (KEY="value" lines, which win) and ScaledSettings() to
  // the settings,
  // empties the event sink and the syslog record, starts apctld. With
  // `wait_ready` waits for "Waiting for traps/informs...".
  // A non-zero `address_space` limits the daemon's address space (bytes).
  bool Start(const std::string &extra = "", bool wait_ready = true, long address_space = 0);
  // Exit status once it ended by itself (-1 while it runs or after
  // Stop()); waits up to timeout_ms.
  int WaitExit(int timeout_ms);
  void Stop();
  // Another apctld program to start (a build to compare with); the one of
  // this build by default.
  void set_program(const std::string &path) { program_ = path; }

  pid_t pid() const { return pid_; }
  std::string output() const;  // standard output and error so far
  int threads() const;         // from /proc/<pid>/status; -1 when gone
  // True while the process runs (started, and neither gone nor a zombie).
  bool alive() const;

 private:
  pid_t pid_ = -1;
  std::string program_ = APCTLD_PATH;
};

// Event lines "<address>+<mac>+<type>" (the time stamp cut off).
std::vector<std::string> Events();

// The daemon's own way to the private database: a link to the server's
// socket, named by the setting line of setting(). cut() removes the link:
// every new connection then fails as with the server stopped (its socket
// gone), while the server itself, which the other tests share, runs on.
// restore() puts it back; so does the destructor, whatever happened.
class DbLink {
 public:
  DbLink();
  ~DbLink();
  DbLink(const DbLink &) = delete;
  DbLink &operator=(const DbLink &) = delete;
  std::string setting() const;
  void cut();
  void restore();
};

// Runs `simap trap` with these arguments; its exit status.
int SendTrap(const std::string &args);

// One cell of a query ("<no row>" without one).
std::string Cell(const std::string &sql);

// syslog lines of the daemon that contain `part`.
std::vector<std::string> DaemonSyslog(const std::string &part);

}  // namespace apctld_test

#define APCTLD_SETUP() APSNMP_SETUP()
