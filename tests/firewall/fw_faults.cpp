#include "fw_faults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "devbox.h"
#include "fw_scenes.h"

namespace fw_faults {

const char kMarkerChainPrefix[] = "gwmark-";

namespace {

// The wrapper's files: the calls counted while it exists, the fault armed
// ("CALL DRAW HOW CHANGE", then the text the calls that count hold) until it
// comes, the calls that held that text, what the fault did.
const char kFaultFile[] = "/tmp/restore-fault";
const char kCallsFile[] = "/tmp/restore-calls";
const char kHeldFile[] = "/tmp/restore-held";
const char kCameFile[] = "/tmp/restore-came";

// The number of the input's sections that count (those with a line other
// than one that makes or removes a marker chain) or, with k=K before the
// file, the input up to the K-th section that counts, the sections that do
// not count before the next one included.
const char kSectionsAwk[] =
    "awk -v pre=\"$marker\" '"
    "/^[*]/ { section = $0 \"\\n\"; own = 0; next }\n"
    "/^COMMIT$/ { section = section $0 \"\\n\"\n"
    "  if (k == \"\") { s += own; next }\n"
    "  if (own && ++s > k) exit\n"
    "  printf \"%s\", section; next }\n"
    "{ section = section $0 \"\\n\"; w = $0\n"
    "  if (!sub(/^(:|-N |-X )/, \"\", w) || index(w, pre) != 1) own = 1 }\n"
    "END { if (k == \"\") print s + 0 }'";

// The runner's read of the rules in place (a restore that lists them, "-S")
// is not counted. When a line of the sections that go in is refused, the
// restore's own answer is given (the real restore would have stopped there
// too) and the next call takes the fault. The other program's line writes nowhere: its
// messages would land among the restore's.
std::string wrapper() {
  return std::string(
             "#!/bin/sh\n"
             "real=/usr/sbin/iptables-restore\n"
             "marker=") +
         kMarkerChainPrefix +
         "\n"
         "[ -e /tmp/restore-calls ] || exec $real \"$@\"\n"
         "cat >/tmp/restore-input\n"
         "grep -qx -- -S /tmp/restore-input && exec $real \"$@\" </tmp/restore-input\n"
         "n=$(($(cat /tmp/restore-calls) + 1))\n"
         "echo $n >/tmp/restore-calls\n"
         "[ -e /tmp/restore-fault ] || exec $real \"$@\" </tmp/restore-input\n"
         "{ read -r call draw how change; read -r holding; } </tmp/restore-fault\n"
         "if [ -n \"$holding\" ]; then\n"
         "  grep -qF -e \"$holding\" /tmp/restore-input || exec $real \"$@\" </tmp/restore-input\n"
         "  n=$(($(cat /tmp/restore-held) + 1))\n"
         "  echo $n >/tmp/restore-held\n"
         "fi\n"
         "[ $n -eq $call ] || exec $real \"$@\" </tmp/restore-input\n"
         "s=$(" +
         kSectionsAwk +
         " /tmp/restore-input)\n"
         "k=$((draw % (s + 1)))\n" +
         kSectionsAwk +
         " k=$k /tmp/restore-input >/tmp/restore-first\n"
         "if [ -s /tmp/restore-first ]; then\n"
         "  $real \"$@\" </tmp/restore-first\n"
         "  status=$?\n"
         "  if [ $status -ne 0 ]; then\n"
         "    printf '%s\\n%s\\n' \"$((call + 1)) $draw $how $change\" \"$holding\" \\\n"
         "      >/tmp/restore-fault\n"
         "    exit $status\n"
         "  fi\n"
         "fi\n"
         "rm /tmp/restore-fault\n"
         "[ $how = kill ] && done=killed || done=complained\n"
         "echo \"call $n: $k of $s sections went in, then $done\" >/tmp/restore-came\n"
         "[ -z \"$change\" ] || eval \"$change\" >/dev/null 2>&1\n"
         "[ $how = kill ] && kill -9 $$\n"
         "echo 'iptables-restore: something went wrong' >&2\n"
         "exit 1\n";
}

// Chains that netorchd's behaviour and firewall words and the line scenes'
// lines never touch: a chain of the other program's own in each table, and
// built-in chains only the layout flushes or no one.
const struct {
  const char *table, *chain;
  bool own;
} kUntouched[] = {
    {"filter", "other_prog", true}, {"nat", "other_prog", true}, {"mangle", "other_prog", true},
    {"filter", "OUTPUT", false},    {"nat", "OUTPUT", false},    {"mangle", "PREROUTING", false},
};

// The fault draws come from a stream of their own: the seed's scene draws
// its numbers from the seed itself.
const uint64_t kFaultStream = 0x5eedfa17c0ffee11ULL;

}  // namespace

RestoreFault fault_from_seed(uint64_t seed, int calls) {
  fw_scenes::Rng rng(seed ^ kFaultStream);
  RestoreFault f;
  if (rng.chance(25)) return f;
  f.call = 1 + rng.below(calls);
  f.sections = rng.below(1000);
  f.kill = rng.chance(30);
  if (rng.chance(40)) {
    const auto &u = kUntouched[rng.below(sizeof kUntouched / sizeof kUntouched[0])];
    const std::string table = std::string("iptables -t ") + u.table;
    f.change =
        table + " -A " + u.chain + " -s 10.99.0." + std::to_string(1 + rng.below(9)) + " -j RETURN";
    if (u.own) f.chain = table + " -N " + u.chain;
  }
  return f;
}

std::string describe(const RestoreFault &f) {
  if (f.call == 0) return "";
  std::string text = "call " + std::to_string(f.call) +
                     (f.holding.empty() ? "" : " of those holding \"" + f.holding + "\"") +
                     ": of its S sections " + std::to_string(f.sections) +
                     " % (S + 1) go in, then it " + (f.kill ? "is killed" : "complains");
  if (!f.change.empty()) text += "; another program: " + f.change;
  return text;
}

bool install_wrapper() {
  return devbox::write_file("/usr/local/sbin/iptables-restore", wrapper(), 0755);
}

void make_chain(const RestoreFault &f) {
  std::string out;
  if (!f.chain.empty() && devbox::run(f.chain, &out) != 0)
    ADD_FAILURE() << "other program's chain refused: " << f.chain << "\n" << out;
}

void arm(const RestoreFault &f) {
  unlink(kCameFile);
  if (f.call == 0) return;
  EXPECT_TRUE(devbox::write_file(kCallsFile, "0\n"));
  EXPECT_TRUE(devbox::write_file(kHeldFile, "0\n"));
  EXPECT_TRUE(devbox::write_file(
      kFaultFile, std::to_string(f.call) + " " + std::to_string(f.sections) + " " +
                      (f.kill ? "kill" : "complain") + " " + f.change + "\n" + f.holding + "\n"));
}

std::string what_came() {
  std::string text = devbox::read_file(kCameFile);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int disarm() {
  unlink(kFaultFile);
  int calls = atoi(devbox::read_file(kCallsFile).c_str());
  unlink(kCallsFile);
  unlink(kHeldFile);
  return calls;
}

void make_change(const RestoreFault &f) {
  std::string out;
  if (!f.change.empty() && devbox::run(f.change, &out) != 0)
    ADD_FAILURE() << "other program's change refused: " << f.change << "\n" << out;
}

}  // namespace fw_faults
