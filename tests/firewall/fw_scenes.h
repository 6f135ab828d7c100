// Firewall scenes for the command runner's comparison: the rows of the
// feature tables, the configuration files and the rules other programs add,
// made at random from a seed, or by hand from a quiet gateway.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "fw_faults.h"

namespace fw_scenes {

// splitmix64: the same numbers for a seed on every platform, unlike the
// distributions of <random>. Every choice is its own statement (or an
// element of a braced list, which C++ evaluates in order): the order of
// function arguments is left to the compiler.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T &pick(const std::vector<T> &v) {
    return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
  }

 private:
  uint64_t state_;
};

// A configuration file of /var/config, key by key in its order.
using Conf = std::vector<std::pair<std::string, std::string>>;

void set_key(Conf *conf, const std::string &key, const std::string &value);

struct Scene {
  std::string name;  // "seed N" or the hand scene's name
  Conf firewall, wan, dmz;
  std::vector<std::string> rows;         // INSERT statements, in order
  std::vector<std::string> missing;      // feature tables dropped
  std::vector<std::string> other_rules;  // added by other programs after the layout
  std::vector<std::string> between;      // SQL statements run between the two runs of a pair
  fw_faults::RestoreFault fault;         // in the batched runs
};

// The configuration of a quiet gateway: WAN 1 up with IP shaping, no filter,
// no port forwarding, no DMZ, no rows.
Scene quiet_scene(const std::string &name);
Scene scene_from_seed(uint64_t seed);

// The scene, one line per file, row, dropped table, other program's rule,
// statement between the runs and restore fault.
std::string describe(const Scene &s);
// Non-printable and non-ASCII bytes as \xNN.
std::string printable(const std::string &text);

// A hostile value that ran as a command leaves this file behind.
extern const char kRanMarker[];

// The application signature file that behaviour rules and smart shaping
// read (the same for every scene).
bool make_signature_file();
// Puts the scene's rows and configuration in place; false (with a test
// failure) when the database or a file refuses it.
bool set_scene(const Scene &s);
// Adds the rules of other programs; a rule refused is a test failure.
void add_other_rules(const Scene &s);
// Runs the scene's statements between the runs of a pair; one refused is a
// test failure.
void run_between(const Scene &s);

}  // namespace fw_scenes
