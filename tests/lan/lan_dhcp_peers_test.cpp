// The DHCP servers against a real client: `netorchd lan` and `netorchd
// apaddrsev` in the device sandbox, busybox's udhcpd serving the files they
// write on br0 and br0:1, and busybox's udhcpc on the LAN host behind eth0
// (peer0, MAC 02:00:00:00:01:00, in namespace host0) asking for a lease.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "lan.h"
#include "lan_support.h"

using namespace lan;

namespace {

const char kClientScript[] = "/run/lan-udhcpc.sh";
const char kLeaseOut[] = "/run/lan-lease";

// What the LAN host was handed: udhcpc's "bound" values, empty when it got
// no lease.
struct Lease {
  std::string ip, subnet, router, dns, lease;
};

Lease ask_for_lease() {
  devbox::write_file(kClientScript,
                     "#!/bin/sh\n"
                     "[ \"$1\" = bound ] || exit 0\n"
                     "printf '%s\\n' \"$ip\" \"$subnet\" \"$router\" \"$dns\" \"$lease\" >" +
                         std::string(kLeaseOut) + "\n",
                     0755);
  unlink(kLeaseOut);
  std::string out;
  devbox::run(std::string("ip netns exec host0 busybox udhcpc -i peer0 -n -q -f -t 3 -T 1 -s ") +
                  kClientScript,
              &out);
  Lease got;
  std::string text = devbox::read_file(kLeaseOut);
  std::string *fields[] = {&got.ip, &got.subnet, &got.router, &got.dns, &got.lease};
  size_t pos = 0;
  for (std::string *f : fields) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    *f = text.substr(pos, nl - pos);
    pos = nl + 1;
  }
  return got;
}

int netorchd(const std::string &word) {
  int status;
  std::string out = devbox::netorchd(word, &status);
  EXPECT_EQ(status, 0) << out;
  return status;
}

int processes_named(const std::string &name) {
  return std::stoi(output_of("pgrep -c -x " + name + " || true"));
}

class LanDhcpPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    load_empty_lease_table();
    devbox::run("rm -f /var/config/*");
    make_bridge("");
  }
};

}  // namespace

TEST_F(LanDhcpPeersTest, LanHostGetsItsLeaseFromTheLanServer) {
  ASSERT_TRUE(devbox::use_real("udhcpd"));
  struct Case {
    const char *name;
    Values changes;
    int mode;
    const char *static_row;  // (Id, Ip, Mac, IP_SUM); null: none
    const char *ip;          // "pool": any address of 192.168.1.10-20; "": no lease
    const char *router;
  } cases[] = {
      {"pool", {}, 0, nullptr, "pool", "192.168.1.1"},
      {"static lease by MAC, outside the pool",
       {},
       0,
       "(1, '192.168.1.50', '02:00:00:00:01:00', 3232235826)",
       "192.168.1.50",
       "192.168.1.1"},
      {"bridge mode hands out the upstream router", {}, 1, nullptr, "pool", "192.168.1.254"},
      {"disabled", {{"DHCP_SERVER_ENABLED", "0"}}, 0, nullptr, "", ""},
      // Without its pool the server would hand out an address of its
      // built-in network, with no router.
      {"pool start fails", {{"DHCP_CLIENT_START", "192.168.1.x"}}, 0, nullptr, "", ""},
      {"pool reversed",
       {{"DHCP_CLIENT_START", "192.168.1.20"}, {"DHCP_CLIENT_END", "192.168.1.10"}},
       0,
       nullptr,
       "",
       ""},
      {"running again replaces the server", {}, 0, nullptr, "pool", "192.168.1.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_config("lan.conf", lan_conf(c.changes));
    set_op_mode(c.mode);
    sql("DELETE FROM UserDhcpServerStatic");
    if (c.static_row) sql(std::string("INSERT INTO UserDhcpServerStatic VALUES ") + c.static_row);
    netorchd("lan");

    Lease got = ask_for_lease();
    std::string ip = c.ip;
    if (ip.empty()) {
      EXPECT_EQ(got.ip, "");
      EXPECT_EQ(processes_named("udhcpd"), 0);
      continue;
    }
    if (ip == "pool") {
      ASSERT_EQ(got.ip.rfind("192.168.1.", 0), 0u) << got.ip;
      int host = std::stoi(got.ip.substr(10));
      EXPECT_GE(host, 10);
      EXPECT_LE(host, 20);
    } else {
      EXPECT_EQ(got.ip, ip);
    }
    EXPECT_EQ(got.subnet, "255.255.255.0");
    EXPECT_EQ(got.router, c.router);
    EXPECT_EQ(got.dns, c.router);
    EXPECT_EQ(got.lease, "86400");
    // Each run kills the instance of the run before.
    EXPECT_EQ(processes_named("udhcpd"), 1);
  }
}

TEST_F(LanDhcpPeersTest, AddressServerFileServesItsOwnNetworkOnTheAlias) {
  // Debian's udhcpd has no port option: the stand-in records the server's
  // line, and the real server is started on the file by hand.
  ASSERT_TRUE(devbox::install("/usr/libexec/devbox/stub", "/usr/sbin/udhcpd"));
  write_config("lan.conf", lan_conf({{"DHCP_SERVER_ENABLED", "0"}}));
  netorchd("lan");
  devbox::clear_logs();
  netorchd("apaddrsev");
  EXPECT_TRUE(devbox::wait_for_call("udhcpd -P 6767 /var/addrserver.conf"));

  pid_t server = start_background("busybox udhcpd -f " ADDR_DHCPD_CONF, "busybox");
  Lease got = ask_for_lease();
  stop_process(server);
  ASSERT_EQ(got.ip.rfind("10.10.0.", 0), 0u) << got.ip;
  int host = std::stoi(got.ip.substr(8));
  EXPECT_GE(host, 50);
  EXPECT_LE(host, 60);
  EXPECT_EQ(got.subnet, "255.255.255.0");
  EXPECT_EQ(got.router, "10.10.0.1");
  EXPECT_EQ(got.dns, "10.10.0.1");
  EXPECT_EQ(got.lease, "3600");
}
