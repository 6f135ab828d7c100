// Shared set-up of the LAN tests in the device sandbox: lan.conf with a
// working configuration and per-case changes, the static-lease table, the
// bridge br0 and a stand-in udhcpd instance that a pid file names.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "testdb.h"

namespace lan {

using devbox::output_of;
using devbox::write_config;
using testdb::sql;

// br0's own MAC, fixed so that the gateway's own lease line is known.
inline const char kBridgeMac[] = "02:00:00:00:0B:00";

using Values = std::map<std::string, std::string>;

// A lan.conf on which both servers run; `changes` replace or add keys, and
// a change to the text "-" drops the key.
inline std::string lan_conf(const Values &changes = {}) {
  Values v = {
      {"IP_ADDR", "192.168.1.1"},
      {"SUBNET_MASK", "255.255.255.0"},
      {"STP_ENABLED", "0"},
      {"DHCP_SERVER_ENABLED", "1"},
      {"DHCP_CLIENT_START", "192.168.1.10"},
      {"DHCP_CLIENT_END", "192.168.1.20"},
      {"DHCP_CLIENT_LEASE_TIME", "86400"},
      {"DEFAULT_GATEWAY", "192.168.1.254"},
      {"ADDR_SERVER_ENABLE", "1"},
      {"ADDR_SERVER_IP", "10.10.0.1"},
      {"ADDR_SERVER_SUBNET", "255.255.255.0"},
      {"ADDR_SERVER_START_IP", "10.10.0.50"},
      {"ADDR_SERVER_END_IP", "10.10.0.60"},
      {"ADDR_SERVER_LEASE", "3600"},
      {"ADDR_SERVER_PORT", "6767"},
  };
  for (const auto &c : changes) v[c.first] = c.second;
  std::string text;
  for (const auto &kv : v)
    if (kv.second != "-") text += kv.first + "=\"" + kv.second + "\"\n";
  return text;
}

inline void set_op_mode(int mode) {
  write_config("op_mode.conf", "OP_MODE=\"" + std::to_string(mode) + "\"\n");
}

// The rule tables with UserDhcpServerStatic empty.
inline void load_empty_lease_table() {
  ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", {"UserDhcpServerStatic"}))
      << testdb::last_error();
}

// br0 up with the fixed MAC and the given address ("192.168.1.1/24"; empty:
// none).
inline void make_bridge(const std::string &cidr) {
  devbox::run("ip link show br0 >/dev/null 2>&1 || ip link add br0 type bridge");
  devbox::run(std::string("ip addr flush dev br0; ip link set br0 address ") + kBridgeMac +
              "; ip link set br0 up");
  if (!cidr.empty()) {
    ASSERT_EQ(devbox::run("ip addr add " + cidr + " dev br0"), 0);
  }
}

// Alive and not a zombie left for the sandbox's first process to reap.
inline bool process_running(pid_t pid) {
  std::string stat = devbox::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Starts a command line in the background and returns its pid once the
// process runs as `program` (the shell's child has exec'd it).
inline pid_t start_background(const std::string &command, const std::string &program) {
  std::string out;
  devbox::run(command + " >/dev/null 2>&1 & echo $!", &out);
  pid_t pid = static_cast<pid_t>(std::stol(out));
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  devbox::wait_until([&] { return devbox::read_file(comm) == program + "\n"; }, 2000, 5);
  return pid;
}

// An "old instance": a process whose program name is udhcpd (sleep under
// that name), named by the server's pid file.
inline pid_t start_old_server(const std::string &pid_file) {
  devbox::run("mkdir -p /run/lan-old && ln -sf /usr/bin/sleep /run/lan-old/udhcpd");
  pid_t pid = start_background("/run/lan-old/udhcpd 30", "udhcpd");
  devbox::write_file(pid_file, std::to_string(pid) + "\n");
  return pid;
}

inline void stop_process(pid_t pid) {
  if (pid > 1) kill(pid, SIGKILL);
}

// Waits for a process killed by someone else to be gone.
inline bool gone_soon(pid_t pid) {
  return devbox::wait_until([&] { return !process_running(pid); }, 1000, 5);
}

inline bool file_missing(const std::string &path) { return access(path.c_str(), F_OK) != 0; }

}  // namespace lan
