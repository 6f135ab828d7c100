// apctld at scale, inside the device sandbox with the private MariaDB:
//
//   scripts/testdb start build/testdb
//   GW_TESTDB_SOCKET=$PWD/build/testdb/mysqld.sock tests/sandbox/devbox --
//   build/tests/bench/apctld_bench [APS [WAITS]] [--quick] [--as-limit MIB] [--gate N]
//                                  [--program PATH] [--without-keys]
//
// APS simulated APs (default 300) on 127.0.1.1-127.0.1.250 and
// 127.0.2.1-127.0.2.50 in six simap processes (the last one holds a tenth of
// them, for the churn), a zero configuration, the controller's waits at
// WAITS per cent of the device's (default 10: a watch period of 2-4 s, a
// heartbeat every 3 s), the SNMP time-outs at their defaults, the daemon's
// address space limited to MIB MiB (default 2048; 0 switches the limit off,
// as a ThreadSanitizer build needs), the database connection gate at N
// (default: the compiled default), and PATH the apctld program (default:
// this build's; another build's for a comparison); --without-keys drops
// DevInfo's keys on address and MAC (a site database without them).
//
// Phases: (a) cold burst: every AP sends its first heartbeat within 1 s;
// (b) a steady minute; (c) churn: the last tenth stop and come back;
// (d) flood: 1000 forged heartbeats a second for 10 s. --quick runs (a) and
// (b) only. Each phase prints the seconds to managed (online event) and to
// configured (the AP's APPLY), p50/p95/max from the phase's start, SNMP
// requests per AP, the daemon's CPU (% of one core), threads, VmRSS and
// VmSize at its end, refused database connections, and whether the daemon
// is still up. Last, the rig's UDP receive-buffer errors, the DevInfo
// indexes and the number of ThreadSanitizer reports in the daemon's output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apctld_rig.h"
#include "devbox.h"
#include "settings.h"
#include "testdb.h"

using namespace apctld_test;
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
    if (line.rfind(field + ":", 0) == 0) {
      size_t at = line.find_first_not_of(" \t", field.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  return "-";
}

double CpuSeconds(pid_t pid) {
  std::string stat = devbox::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

std::string Spread(const std::map<std::string, double> &seen, size_t of) {
  std::vector<double> t;
  for (const auto &s : seen) t.push_back(s.second);
  char text[120];
  if (t.empty())
    snprintf(text, sizeof text, "0 of %zu", of);
  else
    snprintf(text, sizeof text, "%zu of %zu, s p50 %.1f p95 %.1f max %.1f", t.size(), of,
             Percentile(t, 0.5), Percentile(t, 0.95), Percentile(t, 1.0));
  return text;
}

std::string Ip(int i) {
  return i < 250 ? "127.0.1." + std::to_string(i + 1) : "127.0.2." + std::to_string(i - 249);
}

// Follows the simulated APs' journals as they grow: REQ lines counted, the
// first APPLY of each address after `Mark` timed.
class Journals {
 public:
  void Poll(const std::vector<std::unique_ptr<SimAp>> &sims) {
    for (const auto &s : sims) {
      if (!s) continue;
      std::ifstream in(s->journal());
      std::streamoff &at = offset_[s->journal()];
      in.seekg(at);
      std::string line;
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written
        at += static_cast<std::streamoff>(line.size() + 1);
        if (line.compare(0, 4, "REQ ") == 0) {
          requests_++;
        } else if (line.compare(0, 6, "APPLY ") == 0) {
          std::string ip = line.substr(6, line.find(' ', 6) - 6);
          if (!applied_.count(ip)) applied_[ip] = Since(mark_);
        }
      }
    }
  }
  void Mark() {
    mark_ = Clock::now();
    applied_.clear();
  }
  size_t requests() const { return requests_; }
  // Seconds from the mark to each address's first APPLY.
  std::map<std::string, double> Applied(const std::vector<std::string> &ips) const {
    std::map<std::string, double> out;
    for (const std::string &ip : ips)
      if (applied_.count(ip)) out[ip] = applied_.at(ip);
    return out;
  }

 private:
  std::map<std::string, std::streamoff> offset_;
  std::map<std::string, double> applied_;
  size_t requests_ = 0;
  Clock::time_point mark_ = Clock::now();
};

// Seconds from `start` to the first event of `type` of each address,
// counted from the sink's line `from` on.
void ScanEvents(const std::set<std::string> &wanted, const char *type, size_t from,
                Clock::time_point start, std::map<std::string, double> *seen) {
  std::vector<std::string> e = Events();
  for (size_t i = from; i < e.size(); i++) {
    std::string ip = e[i].substr(0, e[i].find('+'));
    if (e[i].substr(e[i].rfind('+') + 1) == type && wanted.count(ip) && !seen->count(ip))
      (*seen)[ip] = Since(start);
  }
}

// The daemon's figures over one phase.
class Phase {
 public:
  Phase(const Daemon &d, const Journals &j)
      : daemon_(d),
        journals_(j),
        start_(Clock::now()),
        cpu_(CpuSeconds(d.pid())),
        requests_(j.requests()),
        refused_(Status("Connection_errors_max_connections")) {}
  void Print(size_t aps) const {
    double secs = Since(start_);
    double cpu = CpuSeconds(daemon_.pid()) - cpu_;
    printf("    SNMP requests per AP %.1f; refused connections %ld\n",
           aps ? static_cast<double>(journals_.requests() - requests_) / aps : 0.0,
           Status("Connection_errors_max_connections") - refused_);
    printf(
        "    daemon %s: CPU %.1f s in %.0f s (%.1f %% of a core), threads %d, VmRSS %s, "
        "VmSize %s\n",
        daemon_.alive() ? "up" : "DOWN", cpu, secs, secs > 0 ? cpu / secs * 100 : 0.0,
        daemon_.threads(), ProcField(daemon_.pid(), "VmRSS").c_str(),
        ProcField(daemon_.pid(), "VmSize").c_str());
  }

 private:
  const Daemon &daemon_;
  const Journals &journals_;
  Clock::time_point start_;
  double cpu_;
  size_t requests_;
  long refused_;
};

std::vector<std::string> SimArgs(const std::vector<std::string> &ips, const std::string &hb_ms) {
  std::vector<std::string> args;
  for (const std::string &ip : ips)
    for (const char *a : {"--ap", ip.c_str(), "--vaps", "8", "--heartbeat-ms", hb_ms.c_str()})
      args.push_back(a);
  return args;
}

}  // namespace

int main(int argc, char **argv) {
  int aps = 300;
  long scale = 10, as_mib = 2048, gate = 0;
  bool quick = false, without_keys = false;
  std::string program;
  std::vector<const char *> plain;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (strcmp(argv[i], "--as-limit") == 0 && i + 1 < argc)
      as_mib = std::max(0, atoi(argv[++i]));
    else if (strcmp(argv[i], "--gate") == 0 && i + 1 < argc)
      gate = std::max(1, atoi(argv[++i]));
    else if (strcmp(argv[i], "--without-keys") == 0)
      without_keys = true;
    else if (strcmp(argv[i], "--program") == 0 && i + 1 < argc)
      program = argv[++i];
    else
      plain.push_back(argv[i]);
  }
  if (plain.size() > 0) aps = std::max(10, std::min(300, atoi(plain[0])));
  if (plain.size() > 1) scale = std::max(1, atoi(plain[1]));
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
  if (without_keys) testdb::exec("alter table DevInfo drop key Dev_Ipaddress, drop key Dev_MAC");
  std::string zero = "insert into WlanZeroCfgGroupInfo values (1,'zero-group'";
  for (int p = 2; p < 126; p++) zero += p == 4 ? ",'zero'" : ",'1'";
  testdb::exec(zero + ")");

  auto wait = [&](const char *key, long part_ms) {
    return std::string(key) + "=\"" + std::to_string(part_ms * scale / 100) + "\"\n";
  };
  std::string settings =
      "SNMP_TIMEOUT_MS=\"10000\"\nSNMP_BULK_TIMEOUT_MS=\"15000\"\n" +
      wait("APCTLD_PERIOD_MIN_MS", 20000) + wait("APCTLD_PERIOD_SPREAD_MS", 20000) +
      wait("APCTLD_REFRESH_PAUSE_MIN_MS", 10000) + wait("APCTLD_REFRESH_PAUSE_SPREAD_MS", 10000) +
      wait("APCTLD_PROBE_PAUSE_MIN_MS", 1000) + wait("APCTLD_PROBE_PAUSE_SPREAD_MS", 10000) +
      wait("APCTLD_LOOKUP_PAUSE_MS", 1000) + wait("APCTLD_HANDOVER_PAUSE_US", 5000) +
      wait("APCTLD_OFFLINE_RETRY_MS", 1000);
  if (gate > 0) settings += "DB_MAX_CONNECTIONS=\"" + std::to_string(gate) + "\"\n";
  const std::string heartbeat_ms = std::to_string(30000 * scale / 100);
  printf("apctld_bench: %d APs, waits %ld %% of the device's, address space %s, gate %s%s\n", aps,
         scale, as_mib ? (std::to_string(as_mib) + " MiB").c_str() : "unlimited",
         gate ? std::to_string(gate).c_str() : "default", quick ? ", quick" : "");
  Daemon daemon;
  if (!program.empty()) daemon.set_program(program);
  if (!daemon.Start(settings, true, as_mib * 1024L * 1024L)) {
    fprintf(stderr, "apctld_bench: apctld did not start\n%s", daemon.output().c_str());
    return 1;
  }
  Journals journals;

  // (a) Cold burst: six processes started at once, each AP's first
  // heartbeat at its start.
  std::vector<std::string> ips;
  for (int i = 0; i < aps; i++) ips.push_back(Ip(i));
  std::vector<std::unique_ptr<SimAp>> sims;
  const int per = (aps - churned) / 5;
  Phase burst_phase(daemon, journals);
  journals.Mark();
  Clock::time_point burst = Clock::now();
  for (int p = 0; p < 6; p++) {
    int first = p == 5 ? aps - churned : p * per;
    int last = p == 4 ? aps - churned : p == 5 ? aps : first + per;
    // All six start at once: none waits for another to be ready.
    sims.emplace_back(new SimAp(
        SimArgs(std::vector<std::string>(ips.begin() + first, ips.begin() + last), heartbeat_ms),
        false));
  }
  for (const auto &s : sims) s->WaitReady();
  long peak_connected = 0;
  std::map<std::string, double> managed, configured;
  {
    std::set<std::string> wanted(ips.begin(), ips.end());
    while ((managed.size() < wanted.size() || configured.size() < wanted.size()) &&
           Since(burst) < 180 && daemon.alive()) {
      peak_connected = std::max(peak_connected, Status("Threads_connected"));
      ScanEvents(wanted, "1", 0, burst, &managed);
      journals.Poll(sims);
      configured = journals.Applied(ips);
      usleep(250000);
    }
  }
  size_t zeroed = 0;  // a VAP 1 SSID pushed empty: a zeroed record
  for (const auto &s : sims)
    for (const std::string &l : s->lines_with("SET "))
      if (l.find(".1.3.3.1.2.1=s:") != std::string::npos && l.substr(l.find("=s:") + 3).empty())
        zeroed++;
  printf("(a) cold burst, %d APs, ended after %.0f s\n", aps, Since(burst));
  printf("    managed    %s\n", Spread(managed, aps).c_str());
  printf("    configured %s\n", Spread(configured, aps).c_str());
  burst_phase.Print(aps);
  printf(
      "    peak Threads_connected %ld, zeroed pushes %zu, rows with an empty MAC %s, "
      "event-program lines %zu\n",
      peak_connected, zeroed,
      Cell("select count(*) from DevInfo where Dev_MAC='' or Dev_MAC is null").c_str(),
      devbox::shell_lines_starting("/bin/herald").size());

  // (b) A steady minute.
  {
    journals.Poll(sims);
    Phase steady(daemon, journals);
    long conn0 = Status("Connections");
    size_t store0 = devbox::shell_lines_starting("/bin/herald 5 4 add#").size();
    for (int s = 0; s < 60; s++) {
      sleep(1);
      journals.Poll(sims);
    }
    size_t stores = devbox::shell_lines_starting("/bin/herald 5 4 add#").size() - store0;
    printf("(b) steady minute: connections/s %.1f, full reads stored %zu\n",
           (Status("Connections") - conn0) / 60.0, stores);
    steady.Print(aps);
  }
  int loops = daemon.threads() - 1;

  if (!quick) {
    // (c) Churn: the APs of the last process stop and come back.
    std::vector<std::string> churn(ips.end() - churned, ips.end());
    std::set<std::string> wanted(churn.begin(), churn.end());
    journals.Poll(sims);
    Phase churn_phase(daemon, journals);
    size_t from = Events().size();
    Clock::time_point stop = Clock::now();
    sims.back().reset();
    std::map<std::string, double> offline;
    while (offline.size() < wanted.size() && Since(stop) < 150 && daemon.alive()) {
      ScanEvents(wanted, "0", from, stop, &offline);
      usleep(250000);
    }
    from = Events().size();
    journals.Mark();
    Clock::time_point back = Clock::now();
    sims.back().reset(new SimAp(SimArgs(churn, heartbeat_ms)));
    std::map<std::string, double> online;
    while ((online.size() < wanted.size() || journals.Applied(churn).size() < wanted.size()) &&
           Since(back) < 60 && daemon.alive()) {
      ScanEvents(wanted, "1", from, back, &online);
      journals.Poll(sims);
      usleep(250000);
    }
    printf("(c) churn, %d APs stopped and started again\n", churned);
    printf("    offline    %s\n", Spread(offline, churned).c_str());
    printf("    managed    %s\n", Spread(online, churned).c_str());
    printf("    configured %s\n", Spread(journals.Applied(churn), churned).c_str());
    churn_phase.Print(churned);

    // (d) Flood: 1000 forged heartbeats a second for 10 s.
    journals.Poll(sims);
    Phase flood_phase(daemon, journals);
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
    size_t lost = 0;
    std::vector<std::string> e = Events();
    for (size_t i = from; i < e.size(); i++)
      if (e[i].substr(e[i].rfind('+') + 1) == "0") lost++;
    journals.Poll(sims);
    printf("(d) flood, 10 x 1000 forged heartbeats\n");
    printf(
        "    threads at most %d (bound: loops %d + main + cap %ld), managed APs declared "
        "offline %zu\n",
        most, loops, setting_long(SET_HEARTBEAT_THREADS_MAX, 0), lost);
    flood_phase.Print(aps);
  }

  std::string udp = devbox::read_file("/proc/net/snmp");
  size_t head = udp.find("Udp:"), values = udp.find("Udp:", head + 1);
  if (values != std::string::npos)
    printf("rig: /proc/net/snmp\n    %s    %s\n", udp.substr(head, values - head).c_str(),
           udp.substr(values, udp.find('\n', values) - values).c_str());
  printf("schema: DevInfo indexes: %s\n",
         Cell("select ifnull(group_concat(distinct column_name), '') from "
              "information_schema.statistics where table_schema='acconfig' and "
              "table_name='DevInfo'")
             .c_str());
  std::string out = daemon.output();
  size_t reports = 0;
  for (size_t p = out.find("WARNING: ThreadSanitizer"); p != std::string::npos;
       p = out.find("WARNING: ThreadSanitizer", p + 1))
    reports++;
  printf("daemon %s at the end; ThreadSanitizer reports %zu\n", daemon.alive() ? "up" : "DOWN",
         reports);
  if (!daemon.alive()) {
    int status = daemon.WaitExit(1000);
    size_t tail = out.size() > 2000 ? out.rfind('\n', out.size() - 2000) : 0;
    printf("daemon exit status %d; the end of its output:\n%s\n", status,
           out.substr(tail == std::string::npos ? 0 : tail).c_str());
  }
  daemon.Stop();
  return 0;
}
