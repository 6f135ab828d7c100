// Test side of the simulated APs: starts simap inside the device sandbox,
// waits for its ready file, reads its journal, stops it. Also sets the SNMP
// time-outs of the process short and initialises the SNMP library once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace apsnmp {

// The time-outs every test process runs with (settings SNMP_TIMEOUT_MS and
// SNMP_BULK_TIMEOUT_MS): a silent AP costs twice the single time-out.
constexpr long kShortTimeoutMs = 150;
constexpr long kBulkTimeoutMs = 300;

// Call first in every test (SetUp): needs the sandbox, writes the time-outs
// into /etc/gateway.conf before the settings are first read, initialises the
// SNMP library, loads the AP tables into the private database.
void PrepareProcess();

// One journal REQ line taken apart.
struct Request {
  std::string ap, version, community, type;
  std::vector<std::string> bindings;  // "oid=value"
};

class SimAp {
 public:
  // args: "--ap", "127.0.0.2", AP options..., as simap takes them. Waits
  // until simap is ready unless `wait` is false; then WaitReady() does.
  explicit SimAp(const std::vector<std::string> &args, bool wait = true);
  ~SimAp();
  SimAp(const SimAp &) = delete;
  SimAp &operator=(const SimAp &) = delete;

  // True once simap is ready (its ready file exists).
  bool WaitReady();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::vector<std::string> lines() const;
  // REQ lines of one AP, in order.
  std::vector<Request> requests(const std::string &ap) const;
  // "oid=value" of every SET binding the AP carried out, in order.
  std::vector<std::string> sets(const std::string &ap) const;
  // Lines that start with this prefix (e.g. "APPLY 127.0.0.2").
  std::vector<std::string> lines_with(const std::string &prefix) const;
  void clear();
  // The journal file, for a reader that follows it as it grows.
  const std::string &journal() const { return journal_; }

 private:
  pid_t pid_ = -1;
  std::string dir_, journal_, ready_;
};

// The full OID of a suffix below the enterprise prefix.
std::string Oid(const std::string &suffix);

// The MAC a simulated AP at `ip` reports: 00:1A:2B and the address's last
// three bytes, upper-case.
std::string MacOf(const std::string &ip);

// Dev_Status of the DevInfo row of an address ("<no row>" without one).
std::string DevStatusOf(const std::string &ip);
// Adds a DevInfo row for an address with Dev_Status '1'.
void AddDevRow(const std::string &ip);

}  // namespace apsnmp

#define APSNMP_SETUP()             \
  do {                             \
    DEVBOX_REQUIRED();             \
    ::apsnmp::PrepareProcess();    \
    if (HasFatalFailure()) return; \
  } while (0)
