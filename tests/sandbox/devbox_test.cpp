// The device sandbox's contract, checked from inside: what the other tests
// rely on. host_isolation_test.sh checks from the host that nothing leaks.
#include "devbox.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The f_type that statfs() reports for tmpfs on Linux.
constexpr long kTmpfsMagic = 0x01021994;

// Goes through system(), so the line passes the sandbox's /bin/sh and is recorded; devbox::run
// leaves no such record. Returns the command's exit code, or -1 when the shell was ended by a
// signal or system() itself failed.
int sh(const std::string &cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// statfs() describes the file system that holds the path, so a directory merely lying inside a
// tmpfs passes too. A path that cannot be examined counts as not tmpfs.
bool is_tmpfs(const char *path) {
  struct statfs fs;
  return statfs(path, &fs) == 0 && fs.f_type == kTmpfsMagic;
}

class Devbox : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    // Several tests compare a whole log with an exact list, so lines left by an earlier test would
    // make them fail.
    devbox::clear_logs();
  }
};

// Writable private copies where the gateway's programs write. (That the
// host never sees these writes is checked from the host side.)
TEST_F(Devbox, FilesystemIsWritableAndPrivate) {
  for (const char *path :
       {"/etc/devbox-marker", "/usr/sbin/devbox-marker", "/bin/devbox-marker", "/var/devbox-marker",
        "/run/devbox-marker", "/tmp/devbox-marker", "/dev/devbox-marker"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(devbox::write_file(path, "x\n"));
    EXPECT_EQ("x\n", devbox::read_file(path));
  }
  for (const char *path : {"/var", "/run", "/tmp", "/proc/sys", "/proc/irq"})
    EXPECT_TRUE(is_tmpfs(path)) << path;

  // Kernel tunables land in the private copy, also machine-wide ones.
  for (const char *path :
       {"/proc/sys/kernel/threads-max", "/proc/sys/net/ipv4/ip_forward",
        "/proc/sys/net/netfilter/nf_conntrack_max", "/proc/sys/net/ipv4/conf/br0/proxy_arp",
        "/proc/sys/net/ipv4/neigh/default/gc_thresh1"}) {
    SCOPED_TRACE(path);
    // A redirection creates a file but no directory, so this also shows that conf/br0 is there
    // although this test makes no bridge.
    EXPECT_EQ(0, sh(std::string("echo 4321 > ") + path));
    EXPECT_EQ("4321\n", devbox::read_file(path));
  }
  // The vendor switches do not exist: the shell's write fails.
  EXPECT_NE(0, sh("echo 1 > /proc/fast_nat 2>/dev/null"));
}

TEST_F(Devbox, DeviceFilesAndSettings) {
  struct stat st;
  ASSERT_EQ(0, stat("/dev/mtd", &st));
  // Plain files take the place of the flash device nodes, with fixed sizes.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(64 * 1024, st.st_size);
  ASSERT_EQ(0, stat("/dev/mtdblock4", &st));
  EXPECT_EQ(1024 * 1024, st.st_size);
  // The length is given explicitly because a literal would end at its first NUL; all 1048576 bytes
  // must read back as zero.
  EXPECT_EQ(std::string(1024 * 1024, '\0'), devbox::read_file("/dev/mtdblock4"));

  for (const char *lock : {"/var/filelock", "/var/databaselock", "/var/wifidoglock"}) {
    ASSERT_EQ(0, stat(lock, &st)) << lock;
    EXPECT_EQ(0, st.st_size) << lock;
  }
  ASSERT_EQ(0, stat("/var/config", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // ls -A also lists dot files but not "." and "..", so empty output means a truly empty
  // directory.
  EXPECT_EQ(0, devbox::run("[ -z \"$(ls -A /var/config)\" ]"));

  ASSERT_EQ(0, stat("/etc/gateway.conf", &st));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const char *socket = std::getenv("GW_TESTDB_SOCKET");
  // The whole file is compared, so an added setting fails here too. With the variable unset, the
  // expected socket is empty; a null pointer must not reach the string.
  EXPECT_EQ(std::string("DB_SOCKET=\"") + (socket ? socket : "") +
                "\"\nCMD_TRACE=\"/run/devbox/cmd.log\"\n",
            devbox::read_file("/etc/gateway.conf"));
}

TEST_F(Devbox, PortsAndPeerHosts) {
  for (int n = 0; n <= 4; n++) {
    std::string eth = "eth" + std::to_string(n);
    SCOPED_TRACE(eth);
    // The port number is the last digit of the address, eth3 having 02:00:00:00:00:03. The leading
    // 0 is fixed, so this spelling holds for one-digit ports only.
    EXPECT_EQ("02:00:00:00:00:0" + std::to_string(n) + "\n",
              devbox::read_file("/sys/class/net/" + eth + "/address"));
    EXPECT_EQ("up\n", devbox::read_file("/sys/class/net/" + eth + "/operstate"));
    std::string peer = "peer" + std::to_string(n);
    // ip exits with 0 even when the "up" filter leaves nothing to print, so grep has to decide
    // whether the peer is up.
    EXPECT_EQ(0, devbox::run("ip netns exec host" + std::to_string(n) + " ip link show " + peer +
                             " up | grep -q " + peer));
  }
  // Loopback's state normally reads UNKNOWN, so UP is looked for in the whole line, where the
  // flags show it.
  EXPECT_EQ(0, devbox::run("ip -o link show lo | grep -q UP"));

  // Real packets, both ways, between the gateway and the host behind eth1.
  ASSERT_EQ(0, devbox::run("ip addr add 10.11.1.1/24 dev eth1 && "
                           "ip netns exec host1 ip addr add 10.11.1.2/24 dev peer1"));
  std::string out;
  EXPECT_EQ(0, devbox::run("ip netns exec host1 ping -c 1 -W 2 10.11.1.1", &out)) << out;
  EXPECT_EQ(0, devbox::run("ping -c 1 -W 2 10.11.1.2", &out)) << out;
}

// The real tools act on the sandbox's kernel state and read it back.
TEST_F(Devbox, RealNetworkTools) {
  std::string out;
  ASSERT_EQ(0, devbox::run("iptables -t nat -N DEVBOX_T && "
                           "iptables -t nat -A DEVBOX_T -i eth2 -p tcp --dport 80 -j RETURN",
                           &out))
      << out;
  EXPECT_EQ(0, devbox::run("iptables -t nat -C DEVBOX_T -i eth2 -p tcp --dport 80 -j RETURN"));
  EXPECT_EQ(0, devbox::run("iptables -t nat -S DEVBOX_T", &out));
  // iptables lists "-m tcp" though the rule was added without it: --dport belongs to the tcp
  // match, which -p tcp loads implicitly.
  EXPECT_EQ("-N DEVBOX_T\n-A DEVBOX_T -i eth2 -p tcp -m tcp --dport 80 -j RETURN\n", out);

  // The order matters: class 1:10 can only be added once its parent, the htb qdisc 1:, exists.
  ASSERT_EQ(0, devbox::run("tc qdisc add dev eth0 root handle 1: htb default 10 && "
                           "tc class add dev eth0 parent 1: classid 1:10 htb rate 2mbit ceil 4mbit",
                           &out))
      << out;
  EXPECT_EQ(0, devbox::run("tc class show dev eth0", &out));
  EXPECT_NE(std::string::npos, out.find("class htb 1:10 root prio 0 rate 2Mbit ceil 4Mbit")) << out;

  ASSERT_EQ(0, devbox::run("ipset create devbox_t hash:ip && ipset add devbox_t 10.0.0.7", &out))
      << out;
  EXPECT_EQ(0, devbox::run("ipset test devbox_t 10.0.0.7 2>/dev/null"));

  ASSERT_EQ(0, devbox::run("brctl addbr br0 && brctl addif br0 eth3 && ifconfig br0 up", &out))
      << out;
  // The master link in sysfs leads to the bridge's own directory, so its last part is the bridge's
  // name.
  EXPECT_EQ(0, devbox::run("[ \"$(basename $(readlink /sys/class/net/eth3/master))\" = br0 ]"));
  EXPECT_EQ(0, devbox::run("ebtables -A FORWARD -s 02:00:00:00:01:03 -j DROP", &out)) << out;
  // The "--" is needed because the pattern starts with a dash and grep would take it for options.
  EXPECT_EQ(0, devbox::run("ebtables -L FORWARD | grep -q -- '-s 02:00:00:00:01:03 -j DROP'"));
}

// Every outside program is a stand-in at the path the gateway starts it by;
// the real tools are not.
TEST_F(Devbox, StandInsAtTheirPaths) {
  const std::vector<std::string> stubs = {"/bin/herald",
                                          "/sbin/vaultd",
                                          "/sbin/vaultctl",
                                          "/bin/nimbus",
                                          "/usr/sbin/nimbus_check.sh",
                                          "/usr/sbin/tunnel_check.sh",
                                          "/usr/sbin/uplink_check.sh",
                                          "/usr/sbin/nightcycle.sh",
                                          "/usr/sbin/shaper.sh",
                                          "/sbin/ngrok",
                                          "/sbin/mini_httpd",
                                          "/bin/flash"};
  for (const auto &path : stubs)
    EXPECT_EQ(0, devbox::run("[ \"$(readlink -f " + path + ")\" = /usr/libexec/devbox/stub ]"))
        << path;
  // These are looked up through PATH rather than by a fixed path. A name not found gives an empty
  // result, which differs from the stub's path and fails.
  for (const char *name : {"gatekeep_check.sh",
                           "rekindle.sh",
                           "idstamp",
                           "latecycle.sh",
                           "linkprobe",
                           "benchagent",
                           "udhcpd",
                           "udhcpc",
                           "pppd",
                           "wifidog",
                           "mwan3",
                           "ngrok",
                           "phddns",
                           "miniigd",
                           "igmpproxy",
                           "ntpclient",
                           "mini_httpd",
                           "telnetd",
                           "syslogd",
                           "klogd",
                           "dnsmasq",
                           "insmod",
                           "rmmod",
                           "modprobe",
                           "reboot"})
    EXPECT_EQ(0, devbox::run(std::string("[ \"$(readlink -f \"$(command -v ") + name +
                             ")\")\" = /usr/libexec/devbox/stub ]"))
        << name;
  // The "&&" matters: a missing tool would give an empty path, which also differs from the stub's,
  // and would pass without it.
  for (const char *name : {"iptables", "ipset", "tc", "ip", "ebtables", "brctl", "ifconfig",
                           "route", "killall", "tar", "gzip"})
    EXPECT_EQ(0, devbox::run(std::string("p=$(command -v ") + name +
                             ") && [ \"$(readlink -f \"$p\")\" != /usr/libexec/devbox/stub ]"))
        << name;
}

TEST_F(Devbox, StandInRecordsAndObeys) {
  EXPECT_EQ(0, sh("/bin/herald 5 4 add#123456"));
  EXPECT_EQ(0, sh("linkprobe wan1 eth1 10.0.0.2 255.255.255.0 10.0.0.1 >/dev/null 2>&1"));
  // Each sh() waits for its command, so the order is fixed. A call is recorded as the program's
  // base name and its arguments, without directory or redirections.
  EXPECT_EQ((std::vector<std::string>{"herald 5 4 add#123456",
                                      "linkprobe wan1 eth1 10.0.0.2 255.255.255.0 10.0.0.1"}),
            devbox::calls());

  devbox::stub_fail("vaultctl", 3);
  EXPECT_EQ(3, sh("/sbin/vaultctl"));
  // Setting 0 takes the failure back, as the next call shows.
  devbox::stub_fail("vaultctl", 0);
  EXPECT_EQ(0, sh("/sbin/vaultctl"));

  devbox::stub_output("idstamp", "0200000000AA\n");
  std::string out;
  EXPECT_EQ(0, devbox::run("idstamp get", &out));
  EXPECT_EQ("0200000000AA\n", out);

  // Started in the background, as the gateway starts most of them.
  devbox::clear_logs();
  // With "&" the shell returns at once, so this 0 says nothing about nimbus; only the wait below
  // shows that it ran.
  EXPECT_EQ(0, sh("/bin/nimbus > /dev/null 2>&1 &"));
  EXPECT_TRUE(devbox::wait_for_call("nimbus"));
  EXPECT_EQ(std::vector<std::string>{"nimbus"}, devbox::calls());

  // One that keeps running is found by its own name, as the gateway stops it.
  ASSERT_TRUE(devbox::write_file("/run/devbox/stub-tunnel_check.sh.sleep", "30\n"));
  EXPECT_EQ(0, sh("/usr/sbin/tunnel_check.sh > /dev/null 2>&1 &"));
  ASSERT_TRUE(devbox::wait_for_call("tunnel_check.sh"));
  EXPECT_EQ(0, devbox::run("killall tunnel_check.sh"));
  // Polled because killall only sends the signal and does not wait for the process to end. pidof
  // -x finds scripts by name as well.
  EXPECT_TRUE(devbox::wait_until(
      [] { return devbox::run("pidof -x tunnel_check.sh >/dev/null") != 0; }, 5000, 100));
}

TEST_F(Devbox, ShellRecordsCommandLines) {
  EXPECT_EQ(0, sh("echo hi >/dev/null"));
  EXPECT_EQ(0, sh("true\necho two >/dev/null"));
  EXPECT_EQ(0, devbox::run("echo not recorded >/dev/null"));
  // popen() also runs "sh -c", so its line is recorded. The recording shell writes the line before
  // it runs the command, so it is in the log once pclose() returns.
  FILE *p = popen("echo piped", "r");
  ASSERT_NE(nullptr, p);
  pclose(p);
  // The newline in the second command appears as backslash and n, keeping one line per command.
  // The devbox::run line is absent.
  EXPECT_EQ(
      (std::vector<std::string>{"echo hi >/dev/null", "true\\necho two >/dev/null", "echo piped"}),
      devbox::recorded_shell_lines());
  devbox::clear_logs();
  EXPECT_TRUE(devbox::recorded_shell_lines().empty());
  EXPECT_TRUE(devbox::calls().empty());
}

// /dev/log is a listener of the rig: each message one exact line, in order.
TEST_F(Devbox, SyslogMessagesAreRecorded) {
  openlog("devbox-test", 0, LOG_USER);
  // The number in "<14>" is facility plus severity: LOG_USER is 8 and LOG_INFO 6. Below,
  // LOG_DAEMON 24 and LOG_ERR 3 make 27, the message's own facility replacing the one from
  // openlog().
  syslog(LOG_INFO, "%s\n", "Need Param");
  syslog(LOG_ERR | LOG_DAEMON, "two\nlines");
  closelog();
  EXPECT_EQ(
      (std::vector<std::string>{"<14>devbox-test: Need Param\\n", "<27>devbox-test: two\\nlines"}),
      devbox::syslog_lines());

  // From a program still running.
  std::thread late([] {
    // The delay lets the wait below begin before the message exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    openlog("late", LOG_PID, LOG_USER);
    syslog(LOG_WARNING, "after a while");
    closelog();
  });
  // LOG_PID puts the process number after the name, so only the part up to "[" can be foreseen. An
  // EXPECT, so that a failure still reaches join(); destroying a thread not yet joined would end
  // the program.
  EXPECT_TRUE(devbox::wait_for_syslog("<12>late["));
  late.join();
  // The two messages from above and the late one.
  EXPECT_EQ(3u, devbox::syslog_lines().size());

  devbox::clear_logs();
  EXPECT_TRUE(devbox::syslog_lines().empty());
}

TEST_F(Devbox, InstallPutsABuiltProgramInPlace) {
  // The script names dash directly, so running it does not pass through the recording /bin/sh;
  // mode 0755 makes it executable.
  ASSERT_TRUE(devbox::write_file("/tmp/fake-vaultd", "#!/usr/bin/dash\necho real $0\n", 0755));
  ASSERT_TRUE(devbox::install("/tmp/fake-vaultd", "/sbin/vaultd"));
  std::string out;
  EXPECT_EQ(0, devbox::run("/sbin/vaultd", &out));
  EXPECT_EQ("real /sbin/vaultd\n", out);
  EXPECT_TRUE(devbox::calls().empty());
}

}  // namespace
