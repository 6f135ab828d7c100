// What the WAN tests share: shell steps that must succeed, the kernel's
// routes, configuration files and runs of the real netorchd.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"

namespace wan {

using devbox::netorchd;
using devbox::write_config;

// Runs a rig step with the real shell; fails the test when it fails.
inline void sh(const std::string &cmd) {
  std::string out;
  int status = devbox::run(cmd, &out);
  ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// `ip route show` of the main table, one route per line, as the kernel has it.
inline std::vector<std::string> routes() {
  std::string out;
  devbox::run("ip route show", &out);
  return lines_of(out);
}

inline bool has_route(const std::string &route) {
  for (const std::string &r : routes())
    if (r == route) return true;
  return false;
}

}  // namespace wan
