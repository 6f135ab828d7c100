// apctld at scale, inside the device sandbox with the private MariaDB:
//
//   scripts/testdb start build/testdb
//   GW_TESTDB_SOCKET=$PWD/build/testdb/mysqld.sock tests/sandbox/devbox --
//   build/tests/bench/apctld_bench
//
// 300 simulated APs on 127.0.1.1-127.0.1.250 and 127.0.2.1-127.0.2.50 in six
// simap processes (the last one holds 30 APs, for the churn), a zero
// configuration, the controller's waits x0.1 (a watch period of 2-4 s, a
// heartbeat every 3 s), the SNMP time-outs at their defaults, the
// connection gate at 8, and the daemon's address space limited to 2 GiB.
// It prints:
//   (a) cold burst: all 300 send their first heartbeat within 1 s; time until
//       each is managed (p50/p95/max), commits (APPLY), zeroed pushes,
//       refused connections, peak Threads_connected, rows without a MAC,
//       event-program lines;
//   (b) a steady minute: CPU, threads, memory, connections/s, SNMP requests
//       per refresh per AP;
//   (c) churn: 30 APs stopped and restarted;
//   (d) flood: 1000 forged heartbeats/s for 10 s;
//   (e) address space: whether all 300 loops run under the 2 GiB limit;
//   and the rig's own UDP receive-buffer errors and the DevInfo indexes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apctld_rig.h"
#include "devbox.h"
#include "testdb.h"

using namespace apctld_test;
using apsnmp::MacOf;
using apsnmp::SimAp;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long Status(const std::string &name) {
  auto rows = testdb::query_rows("show global status like '" + name + "'");
  return rows.empty() || rows[0].size() < 2 ? -1 : std::stol(rows[0][1]);
}

std::string ProcField(pid_t pid, const std::string &field) {
  std::istringstream in(devbox::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "?";
}

double CpuSeconds(pid_t pid) {
  std::string stat = devbox::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

size_t CountLines(const std::vector<std::unique_ptr<SimAp>> &sims, const std::string &prefix) {
  size_t n = 0;
  for (const auto &s : sims) n += s->lines_with(prefix).size();
  return n;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

std::string Ip(int i) {
  return i < 250 ? "127.0.1." + std::to_string(i + 1) : "127.0.2." + std::to_string(i - 249);
}

// Waits until every address in `ips` has an event line of `type`, counted
// from the sink's line `from` on; the seconds each took.
std::map<std::string, double> WaitForEvents(const std::vector<std::string> &ips, const char *type,
                                            size_t from, Clock::time_point start, int timeout_s) {
  std::map<std::string, double> seen;
  std::set<std::string> wanted(ips.begin(), ips.end());
  while (seen.size() < wanted.size() && Since(start) < timeout_s) {
    std::vector<std::string> e = Events();
    for (size_t i = from; i < e.size(); i++) {
      std::string ip = e[i].substr(0, e[i].find('+'));
      std::string t = e[i].substr(e[i].rfind('+') + 1);
      if (t == type && wanted.count(ip) && !seen.count(ip)) seen[ip] = Since(start);
    }
    usleep(50000);
  }
  return seen;
}

}  // namespace

int main(int argc, char **argv) {
  // Optional: the number of APs (default 300) and the waits in per cent of
  // the Parts' (default 10), e.g. "20 5" for a ThreadSanitizer build.
  const int aps = argc > 1 ? std::max(10, std::min(300, atoi(argv[1]))) : 300;
  const long scale = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  const int churned = aps / 10;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!devbox::in_devbox()) {
    fprintf(stderr, "apctld_bench: run it inside tests/sandbox/devbox\n");
    return 2;
  }
  if (!testdb::load_fixture(GW_SCHEMA_DIR "/ap_tables.sql")) {
    fprintf(stderr, "apctld_bench: %s\n", testdb::last_error().c_str());
    return 1;
  }
  std::string zero = "insert into WlanZeroCfgGroupInfo values (1,'zero-group'";
  for (int p = 2; p < 126; p++) zero += p == 4 ? ",'zero'" : ",'1'";
  testdb::exec(zero + ")");

  auto wait = [&](const char *key, long part_ms) {
    return std::string(key) + "=\"" + std::to_string(part_ms * scale / 100) + "\"\n";
  };
  const std::string settings =
      "SNMP_TIMEOUT_MS=\"10000\"\nSNMP_BULK_TIMEOUT_MS=\"15000\"\nDB_MAX_CONNECTIONS=\"8\"\n" +
      wait("APCTLD_PERIOD_MIN_MS", 20000) + wait("APCTLD_PERIOD_SPREAD_MS", 20000) +
      wait("APCTLD_REFRESH_PAUSE_MIN_MS", 10000) + wait("APCTLD_REFRESH_PAUSE_SPREAD_MS", 10000) +
      wait("APCTLD_PROBE_PAUSE_MIN_MS", 1000) + wait("APCTLD_PROBE_PAUSE_SPREAD_MS", 10000) +
      wait("APCTLD_LOOKUP_PAUSE_MS", 1000) + wait("APCTLD_HANDOVER_PAUSE_US", 5000) +
      wait("APCTLD_OFFLINE_RETRY_MS", 1000);
  const std::string heartbeat_ms = std::to_string(30000 * scale / 100);
  Daemon daemon;
  if (!daemon.Start(settings, true, 2147483648L)) {
    fprintf(stderr, "apctld_bench: apctld did not start\n%s", daemon.output().c_str());
    return 1;
  }
  long refused0 = Status("Connection_errors_max_connections");

  // (a) Cold burst: six processes started at once, each AP's first
  // heartbeat at its start.
  std::vector<std::string> ips;
  for (int i = 0; i < aps; i++) ips.push_back(Ip(i));
  std::vector<std::unique_ptr<SimAp>> sims;
  Clock::time_point burst = Clock::now();
  const int per = (aps - churned) / 5;
  for (int p = 0; p < 6; p++) {
    std::vector<std::string> args;
    int first = p * per, last = p == 4 ? aps - churned : p == 5 ? aps : first + per;
    if (p == 5) first = aps - churned;
    for (int i = first; i < last; i++)
      for (const char *a :
           {"--ap", ips[i].c_str(), "--vaps", "8", "--heartbeat-ms", heartbeat_ms.c_str()})
        args.push_back(a);
    sims.emplace_back(new SimAp(args));
  }
  long peak_connected = 0;
  std::map<std::string, double> managed;
  {
    std::set<std::string> wanted(ips.begin(), ips.end());
    while (managed.size() < wanted.size() && Since(burst) < 300) {
      peak_connected = std::max(peak_connected, Status("Threads_connected"));
      for (const std::string &e : Events()) {
        std::string ip = e.substr(0, e.find('+'));
        if (e.substr(e.rfind('+') + 1) == "1" && !managed.count(ip)) managed[ip] = Since(burst);
      }
      usleep(100000);
    }
  }
  std::vector<double> times;
  for (const auto &m : managed) times.push_back(m.second);
  printf("    (burst phase ended after %.0f s, daemon threads %d)\n", Since(burst),
         daemon.threads());
  sleep(5);           // the last group checks and pushes
  size_t zeroed = 0;  // a VAP 1 SSID pushed empty: a zeroed record
  for (const auto &s : sims)
    for (const std::string &l : s->lines())
      if (l.rfind("SET ", 0) == 0 && l.find(".1.3.3.1.2.1=s:") != std::string::npos &&
          l.substr(l.find("=s:") + 3).empty())
        zeroed++;
  printf("(a) cold burst, %d APs, waits %ld %% of the Parts'\n", aps, scale);
  printf("    managed: %zu of %d; seconds to managed p50 %.1f, p95 %.1f, max %.1f\n",
         managed.size(), aps, Percentile(times, 0.5), Percentile(times, 0.95),
         Percentile(times, 1.0));
  printf("    APPLY lines %zu, zeroed pushes %zu, refused connections (delta) %ld\n",
         CountLines(sims, "APPLY "), zeroed,
         Status("Connection_errors_max_connections") - refused0);
  printf("    peak Threads_connected %ld, rows with an empty MAC %s, event-program lines %zu\n",
         peak_connected,
         Cell("select count(*) from DevInfo where Dev_MAC='' or Dev_MAC is null").c_str(),
         devbox::shell_lines_starting("/bin/herald").size());

  // (b) A steady minute.
  double cpu0 = CpuSeconds(daemon.pid());
  long conn0 = Status("Connections");
  size_t req0 = CountLines(sims, "REQ "),
         store0 = devbox::shell_lines_starting("/bin/herald 5 4 add#").size();
  sleep(60);
  double cpu = CpuSeconds(daemon.pid()) - cpu0;
  long conns = Status("Connections") - conn0;
  size_t reqs = CountLines(sims, "REQ ") - req0;
  size_t stores = devbox::shell_lines_starting("/bin/herald 5 4 add#").size() - store0;
  printf("(b) steady minute\n");
  printf("    CPU %.1f s (%.1f %%), threads %d, VmRSS%s, VmSize%s\n", cpu, cpu / 60 * 100,
         daemon.threads(), ProcField(daemon.pid(), "VmRSS").c_str(),
         ProcField(daemon.pid(), "VmSize").c_str());
  printf("    connections/s %.1f, refreshes %zu, SNMP requests per refresh per AP %.1f\n",
         conns / 60.0, stores, stores ? static_cast<double>(reqs) / stores : 0.0);

  // (c) Churn: the 30 APs of the last process stop and come back.
  int baseline = daemon.threads();
  std::vector<std::string> churn(ips.end() - churned, ips.end());
  size_t from = Events().size();
  Clock::time_point stop = Clock::now();
  sims.back().reset();
  std::map<std::string, double> offline = WaitForEvents(churn, "0", from, stop, 150);
  from = Events().size();
  Clock::time_point back = Clock::now();
  {
    std::vector<std::string> args;
    for (const std::string &ip : churn)
      for (const char *a :
           {"--ap", ip.c_str(), "--vaps", "8", "--heartbeat-ms", heartbeat_ms.c_str()})
        args.push_back(a);
    sims.back().reset(new SimAp(args));
  }
  std::map<std::string, double> online = WaitForEvents(churn, "1", from, back, 150);
  std::vector<double> off_t, on_t;
  for (const auto &m : offline) off_t.push_back(m.second);
  for (const auto &m : online) on_t.push_back(m.second);
  sleep(3);
  printf("(c) churn, %d APs\n", churned);
  printf("    offline %zu, seconds p50 %.1f max %.1f; back %zu, seconds p50 %.1f max %.1f\n",
         offline.size(), Percentile(off_t, 0.5), Percentile(off_t, 1.0), online.size(),
         Percentile(on_t, 0.5), Percentile(on_t, 1.0));
  printf("    threads before %d, after %d\n", baseline, daemon.threads());

  // (d) Flood: 1000 forged heartbeats a second for 10 s.
  from = Events().size();
  int most = 0;
  for (int s = 0; s < 10; s++) {
    Clock::time_point t = Clock::now();
    SendTrap("--from 127.0.0.99 --to 127.0.0.1 --code 81 --mac 02:66:00:00:00:00 --repeat 1000");
    while (Since(t) < 1.0) {
      most = std::max(most, daemon.threads());
      usleep(20000);
    }
  }
  size_t offline_in_flood = 0;
  std::vector<std::string> e = Events();
  for (size_t i = from; i < e.size(); i++)
    if (e[i].substr(e[i].rfind('+') + 1) == "0") offline_in_flood++;
  printf("(d) flood, 10 x 1000 forged heartbeats\n");
  printf("    threads at most %d (loops %d + main + cap 32), managed APs declared offline %zu\n",
         most, baseline - 1, offline_in_flood);

  printf("(e) address space 2 GiB: %zu of %d managed in the burst, threads now %d\n",
         managed.size(), aps, daemon.threads());
  std::string udp = devbox::read_file("/proc/net/snmp");
  size_t at = udp.rfind("Udp:");
  printf("rig: /proc/net/snmp %s", udp.substr(at).c_str());
  printf("schema: DevInfo indexes: %s\n",
         Cell("select ifnull(group_concat(distinct column_name), '') from "
              "information_schema.statistics where table_schema='acconfig' and "
              "table_name='DevInfo'")
             .c_str());
  daemon.Stop();
  return 0;
}
