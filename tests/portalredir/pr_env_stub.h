// User-space stand-in for what the redirect core takes from the kernel:
// allocations that can be made to fail, captured log lines and frames, a
// lock whose balance is checked and a clock the test sets.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct PrEnv {
  // Allocation number fail_at (1-based, counted from reset()) fails; 0: none.
  unsigned fail_at = 0;
  unsigned allocations = 0;
  std::set<void *> live;         // allocations not yet freed
  std::set<void *> open_frames;  // frames allocated but not yet sent
  std::vector<std::string> log;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<void *> frame_devs;
  int lock_depth = 0;
  int lock_taken = 0;
  uint32_t now = 1000000;

  void reset();
};

// The one instance the core's pr_env_* functions use.
extern PrEnv pr_env;
