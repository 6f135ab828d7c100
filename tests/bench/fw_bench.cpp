// Firewall benchmark: every rule table the per-WAN firewall reads filled to
// its 500-row cap (shaping with a realistic table), then `netorchd firewall`
// for WAN 1 with the pause shortened, twice: on a freshly built layout
// (fresh firewall) and once more on what that run left (existing firewall).
// For each iptables backend (nft, legacy) and each way the command runner
// can run lines (line by line through the shell as before; batches and
// direct starts): wall time, processes started, command lines, and the
// ratio to the time iptables-restore takes to load the resulting rule set in
// one go, the floor for building the same tables. The rounds alternate
// between backends, runners and starting states, so that a change of the
// machine's load falls on all of them; each figure is the median of its
// rounds, the ratio that of the median wall time to the median floor.
//
//   scripts/testdb start build/testdb
//   GW_TESTDB_SOCKET=$PWD/build/testdb/mysqld.sock tests/sandbox/devbox --
//   build/tests/bench/fw_bench [ROWS [batched [ROUNDS]]]
//
// ROWS (default 500) rows per table; "batched" measures only the batched
// runner (a line-by-line run at the cap takes minutes on a busy machine);
// ROUNDS (default 3) rounds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "devbox.h"
#include "scene.h"

namespace {

int g_rows = 500;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// PIDs in the sandbox's own pid namespace are handed out in turn: the pid of
// a child started now, minus that of one started earlier, less one, is the
// number of processes started in between.
pid_t pid_probe() {
  fflush(stdout);  // a child must not inherit unwritten output
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// Runs argv without a shell; returns the wall time in seconds.
double timed_run(std::vector<const char *> argv, const char *out_path) {
  argv.push_back(nullptr);
  fflush(stdout);
  double t0 = now_s();
  pid_t p = fork();
  if (p == 0) {
    if (out_path && !freopen(out_path, "w", stdout)) _exit(127);
    if (!freopen("/dev/null", "w", stderr)) _exit(127);
    execv(argv[0], const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(p, &status, 0);
  double t = now_s() - t0;
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1))
    fprintf(stderr, "%s ended with status %d\n", argv[0], status);
  return t;
}

std::string join(const std::vector<std::string> &values) {
  std::string out;
  for (const std::string &v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

bool fill_tables() {
  std::vector<std::string> url, ip, mac, pf, ub, groups, qos;
  for (int i = 0; i < g_rows; i++) {
    std::string id = std::to_string(i + 1), tg = i % 2 ? "'-1'" : "'1'";
    std::string host = std::to_string(i % 250 + 2);
    char m[24];
    snprintf(m, sizeof m, "02:00:00:aa:%02x:%02x", i / 256, i % 256);
    url.push_back("(" + id + ", 'site" + id + ".example', " + tg + ", 1)");
    ip.push_back("(" + id + ", '192.168.1." + host + "', '192.168.1." + host + "', '" +
                 std::to_string(1000 + i) + "', '" + std::to_string(2000 + i) + "', " +
                 std::to_string(i % 3) + ", " + tg + ", 1)");
    mac.push_back("(" + id + ", '" + m + "', " + tg + ", 1)");
    pf.push_back("(" + id + ", 'pf', '192.168.1." + host + "', " + std::to_string(i % 3) + ", " +
                 std::to_string(10000 + i) + ", " + std::to_string(10000 + i) + ", " +
                 std::to_string(20000 + i) + ", " + std::to_string(20000 + i) + ", 0, 1)");
    ub.push_back("(" + id + ", 1, 1, 0, 0, 'app" + id + "', 0, 0, 0, " + tg + ", '1')");
  }
  // Shaping as a site would set it: 40 guest ranges shaped as a whole, 10
  // small ranges (16 addresses) shaped address by address.
  for (int i = 0; i < 50; i++) {
    std::string id = std::to_string(i + 1);
    std::string net = "10." + std::to_string(i / 16) + "." + std::to_string(i % 16) + ".";
    groups.push_back("(" + id + ", 'g', '" + net + "1', '" + net + (i < 40 ? "200" : "16") + "')");
    qos.push_back("(" + id + ", 1, " + (i < 40 ? "0" : "1") + ", '4096', '1024', '-1', '" + id +
                  "')");
  }
  return scene::create_rule_tables() &&
         scene::sql(
             "INSERT INTO UserTimeGroup VALUES (1, 'work', '08:00', '18:00', 1, 1, 1, 1, 1, 0, "
             "0)") &&
         scene::sql("INSERT INTO UrlFilter VALUES " + join(url)) &&
         scene::sql("INSERT INTO IpFilter VALUES " + join(ip)) &&
         scene::sql("INSERT INTO MacFilter VALUES " + join(mac)) &&
         scene::sql("INSERT INTO PortForward VALUES " + join(pf)) &&
         scene::sql("INSERT INTO UserBehavior VALUES " + join(ub)) &&
         scene::sql("INSERT INTO UserIpGroup VALUES " + join(groups)) &&
         scene::sql("INSERT INTO IpQoS VALUES " + join(qos));
}

struct Figures {
  double wall = 0, floor = 0;
  int processes = 0, rules = 0;
  size_t lines = 0;
  std::map<std::string, int> kinds;
};

// One timed run of `netorchd <word>`: from a freshly built layout, or on
// whatever the run before left (`fresh` false).
Figures measure(const char *word, bool fresh = true) {
  if (fresh) {
    scene::reset_kernel();
    // The layout's own complaints (chains that already exist) are not figures.
    scene::build_layout(true);
  }

  Figures f;
  devbox::clear_logs();
  pid_t before = pid_probe();
  f.wall = timed_run({NETORCHD_BIN, word}, "/dev/null");
  pid_t after = pid_probe();
  f.processes = static_cast<int>(after - before - 1);
  std::vector<std::string> lines = devbox::shell_lines();
  f.lines = lines.size();
  for (const std::string &l : lines) f.kinds[l.substr(0, l.find(' '))]++;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The floor: the resulting tables loaded in one go (median of five).
void measure_floor(Figures *f) {
  if (!scene::sh("iptables-save > /tmp/fw-bench.rules")) return;
  std::string saved = devbox::read_file("/tmp/fw-bench.rules");
  for (size_t pos = 0; (pos = saved.find("\n-A ", pos)) != std::string::npos; pos++) f->rules++;
  std::vector<double> restores;
  for (int i = 0; i < 5; i++)
    restores.push_back(timed_run({"/usr/sbin/iptables-restore", "/tmp/fw-bench.rules"}, nullptr));
  std::sort(restores.begin(), restores.end());
  f->floor = restores[restores.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (!scene::in_sandbox()) return 2;
  if (argc > 1) g_rows = std::max(1, std::min(500, atoi(argv[1])));
  bool batched_only = argc > 2 && strcmp(argv[2], "batched") == 0;
  int rounds = argc > 3 ? std::max(1, std::min(20, atoi(argv[3]))) : 3;
  if (!scene::set_up_network() || !scene::write_configuration(true) || !fill_tables()) return 1;

  printf(
      "netorchd firewall, WAN 1, %d rows in each of UrlFilter, IpFilter, MacFilter,\n"
      "PortForward and UserBehavior, 50 IpQoS rules (10 of them per address);\n"
      "medians of %d alternating rounds\n\n",
      g_rows, rounds);
  const struct {
    bool on;
    const char *name;
  } modes[] = {{false, "line by line, shell"}, {true, "batches, direct starts"}};
  const char *const backends[] = {"nft", "legacy"};
  const char *const states[] = {"fresh", "existing"};
  // Figures per backend, runner and starting state, one per round.
  struct Series {
    std::vector<double> wall, floor;
    int processes = 0, rules = 0;
    size_t lines = 0;
  } series[2][2][2];
  Figures last;
  for (int round = 0; round < rounds; round++) {
    for (int b = 0; b < 2; b++) {
      // Every other round starts with the other backend.
      const int backend = round % 2 ? 1 - b : b;
      if (!devbox::use_iptables_backend(backends[backend])) return 1;
      for (int m = 0; m < 2; m++) {
        if (batched_only && !modes[m].on) continue;
        if (!scene::set_runner(modes[m].on)) return 1;
        for (int st = 0; st < 2; st++) {
          Figures f = measure("firewall", st == 0);
          measure_floor(&f);
          Series &x = series[backend][m][st];
          x.wall.push_back(f.wall);
          x.floor.push_back(f.floor);
          x.processes = f.processes;
          x.rules = f.rules;
          x.lines = f.lines;
          if (modes[m].on) last = f;
        }
      }
    }
  }
  printf("  %-7s %-22s %-9s %9s %10s %7s %6s %9s %7s\n", "backend", "command runner", "firewall",
         "wall s", "processes", "lines", "rules", "restore s", "ratio");
  for (int backend = 0; backend < 2; backend++)
    for (int m = 0; m < 2; m++) {
      if (batched_only && !modes[m].on) continue;
      for (int st = 0; st < 2; st++) {
        const Series &x = series[backend][m][st];
        double wall = median(x.wall), floor = median(x.floor);
        printf("  %-7s %-22s %-9s %9.3f %10d %7zu %6d %9.3f %7.1f\n", backends[backend],
               modes[m].name, states[st], wall, x.processes, x.lines, x.rules, floor,
               floor > 0 ? wall / floor : 0.0);
      }
    }
  printf("\n  command lines by program (batched, last run):");
  bool first = true;
  for (const auto &k : last.kinds) {
    printf("%s %s %d", first ? "" : ",", k.first.c_str(), k.second);
    first = false;
  }
  printf("\n");
  fflush(stdout);

  // Where the time goes: the steps that have a command word of their own
  // (nft).
  if (!devbox::use_iptables_backend("nft")) return 1;
  printf("\n  steps on their own, nft (wall time s and processes):\n");
  printf("    %-10s %20s %20s\n", "", modes[0].name, modes[1].name);
  for (const char *word :
       {"urlfilter", "ipfilter", "macfilter", "portfw", "dmz", "behavior", "qos"}) {
    printf("    %-10s", word);
    for (const auto &mode : modes) {
      if (batched_only && !mode.on) continue;
      if (!scene::set_runner(mode.on)) return 1;
      Figures f = measure(word);
      printf(" %12.3f %7d", f.wall, f.processes);
    }
    printf("\n");
  }
  return 0;
}
