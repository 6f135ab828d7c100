// Scenes of command lines for the command runner's comparison, run through
// run_cmd inside one batch scope (cmd_probe) rather than by netorchd: rules
// other programs put in place in chains of the scene's own, then random
// lines on them made from a seed with the generator of fw_scenes.h. netorchd
// deletes only rules of fixed forms that it adds again as they were; these
// lines also delete rules in place and add them back with another address
// or port, add, insert, delete by number, flush, make and remove the
// scene's chains in every table, run lines that are refused or warned about,
// check rules (-C) and print the program's own messages in between.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fw_faults.h"

namespace fw_line_scenes {

struct LineScene {
  std::string name;                   // "lines seed N" or the hand scene's name
  std::vector<std::string> in_place;  // run by another program first, in order
  std::vector<std::string> lines;     // the runner's, in one batch scope (cmd_probe's forms)
  fw_faults::RestoreFault fault;
};

// The chains pf (filter, reached from INPUT), nf (nat, from PREROUTING) and
// mf (mangle, from FORWARD), empty: the start of every line scene.
LineScene empty_scene(const std::string &name);
LineScene line_scene_from_seed(uint64_t seed);
std::string describe(const LineScene &s);
// Runs the lines in place; a line refused is a test failure.
void put_in_place(const LineScene &s);

}  // namespace fw_line_scenes
