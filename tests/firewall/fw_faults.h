// Restores that fail without naming a line, for the batched runs of the
// command runner's comparison. A wrapper ahead of the real iptables-restore
// on the sandbox's PATH (/usr/local/sbin) lets every restore through until a
// fault is armed; then it counts its calls (or only those whose input holds
// the fault's text), and the call the fault names commits the first sections
// of its input only, lets another program change a chain the lines never
// touch if the fault says so, and complains in a form the runner does not
// know or is killed. Only sections that hold a line of the caller's count:
// one that only makes or removes chains whose names start with
// kMarkerChainPrefix (the runner's own markers) goes in along with the
// sections before it. The line-by-line run never calls iptables-restore:
// there the other program's change is made at the end of the run in which
// the batched run's fault came, which leaves the same rules since nothing
// else touches that chain, and prints nothing either way.
#pragma once

#include <stdint.h>

#include <string>

namespace fw_faults {

struct RestoreFault {
  int call = 0;       // the wrapper's call that fails, from 1 on; 0: no fault
  int sections = 0;   // of its S sections, the first sections % (S + 1) go in
  bool kill = false;  // killed (SIGKILL) instead of complaining
  // Another program's line run as the restore fails ("" none), and the line
  // that makes its chain first, after the layout ("" for a built-in chain).
  std::string change, chain;
  // When not empty, only the calls whose input holds this text count: the
  // fault names the restore by a line of its own rather than by the calls
  // before it.
  std::string holding;
};

// The start of the names of the runner's marker chains: a section that only
// makes or removes such chains holds none of the caller's lines.
extern const char kMarkerChainPrefix[];

// The fault of a seed, from a stream of numbers of its own, so that the
// scenes of the seeds stay what they were: none in some scenes, else at one
// of the first `calls` calls.
RestoreFault fault_from_seed(uint64_t seed, int calls);
// "call 3: of its S sections 5 % (S + 1) go in, then it is killed; another
// program: iptables ..."; "" for no fault.
std::string describe(const RestoreFault &f);

// Puts the wrapper in place (harmless while no fault is armed).
bool install_wrapper();
// Makes the other program's chain, in both runs; a refusal is a test
// failure.
void make_chain(const RestoreFault &f);
// The wrapper counts its calls from now on and fails the fault's call.
void arm(const RestoreFault &f);
// What the fault did, once it came: "call 3: 2 of 4 sections went in, then
// complained" (the call among those holding the fault's text, if it names
// one); "" while it has not come.
std::string what_came();
// Stops counting; the calls the wrapper had.
int disarm();
// The other program's change, made by the test (the line-by-line run).
void make_change(const RestoreFault &f);

}  // namespace fw_faults
