// Firewall benchmark: every rule table the per-WAN firewall reads filled to
// its 500-row cap (shaping with a realistic table), then one run of
// `netorchd firewall` for WAN 1 with the pause shortened. Prints its wall
// time, the processes it started and the commands it ran, and the time that
// iptables-restore takes to load the resulting rule set in one go: the floor
// for building the same tables.
//
//   scripts/testdb start build/testdb
//   GW_TESTDB_SOCKET=$PWD/build/testdb/mysqld.sock tests/sandbox/devbox --
//   build/tests/bench/fw_bench
#include <stdio.h>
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

const int kRows = 500;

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
  for (int i = 0; i < kRows; i++) {
    std::string id = std::to_string(i + 1), tg = i % 2 ? "'-1'" : "'1'";
    std::string host = std::to_string(i % 250 + 2);
    char m[18];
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

}  // namespace

int main() {
  if (!scene::in_sandbox()) return 2;
  if (!scene::set_up_network() || !scene::write_configuration(true) || !fill_tables()) return 1;
  // The layout's own complaints (chains that already exist) are not figures.
  int saved_err = dup(2);
  if (!freopen("/dev/null", "w", stderr)) return 1;
  scene::build_layout();
  fflush(stderr);
  dup2(saved_err, 2);
  close(saved_err);

  devbox::clear_logs();
  pid_t before = pid_probe();
  double wall = timed_run({NETORCHD_BIN, "firewall"}, "/dev/null");
  pid_t after = pid_probe();
  std::vector<std::string> lines = devbox::shell_lines();
  std::map<std::string, int> kinds;
  for (const std::string &l : lines) kinds[l.substr(0, l.find(' '))]++;

  // The floor: the resulting tables loaded in one go.
  if (!scene::sh("iptables-save > /tmp/fw-bench.rules")) return 1;
  std::string saved = devbox::read_file("/tmp/fw-bench.rules");
  int rules = 0;
  for (size_t pos = 0; (pos = saved.find("\n-A ", pos)) != std::string::npos; pos++) rules++;
  std::vector<double> restores;
  for (int i = 0; i < 5; i++)
    restores.push_back(timed_run({"/usr/sbin/iptables-restore", "/tmp/fw-bench.rules"}, nullptr));
  std::sort(restores.begin(), restores.end());
  double floor = restores[restores.size() / 2];

  printf(
      "netorchd firewall, WAN 1, %d rows in each of UrlFilter, IpFilter, MacFilter,\n"
      "PortForward and UserBehavior, 50 IpQoS rules (10 of them per address)\n\n",
      kRows);
  printf("  wall time                  %8.3f s\n", wall);
  printf("  processes started          %8d\n", static_cast<int>(after - before - 1));
  printf("  shell command lines        %8zu  (", lines.size());
  bool first = true;
  for (const auto &k : kinds) {
    printf("%s%s %d", first ? "" : ", ", k.first.c_str(), k.second);
    first = false;
  }
  printf(")\n");
  printf("  rules in the result        %8d\n", rules);
  printf("  iptables-restore (floor)   %8.3f s  (median of %zu)\n", floor, restores.size());
  printf("  ratio wall / floor         %8.0f\n", floor > 0 ? wall / floor : 0.0);
  printf("  per command line           %8.2f ms\n",
         lines.empty() ? 0.0 : wall * 1000 / lines.size());

  // Where the time goes: the steps that have a command word of their own.
  printf("\n  steps on their own (wall time, command lines):\n");
  for (const char *word :
       {"urlfilter", "ipfilter", "macfilter", "portfw", "dmz", "behavior", "qos"}) {
    devbox::clear_logs();
    double t = timed_run({NETORCHD_BIN, word}, "/dev/null");
    printf("    %-10s %8.3f s %6zu\n", word, t, devbox::shell_lines().size());
  }
  return 0;
}
