// What the WAN tests share: shell steps that must succeed, the kernel's
// routes, configuration files and runs of the real netorchd.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"

namespace wan {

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

inline void write_config(const std::string &name, const std::string &text) {
  ASSERT_TRUE(devbox::write_file("/var/config/" + name, text));
}

// Adds lines to /etc/gateway.conf before anything in this process reads the
// settings (they are read once per process).
inline void add_settings(const std::string &lines) {
  std::string conf = devbox::read_file("/etc/gateway.conf");
  ASSERT_TRUE(devbox::write_file("/etc/gateway.conf", conf + lines, 0600));
}

// The real netorchd with the given words; its output (standard output and
// error).
inline std::string netorchd(const std::string &args) {
  std::string out;
  devbox::run(std::string(NETORCHD_BIN) + " " + args + " 2>&1", &out);
  return out;
}

}  // namespace wan
