// macprov against a factory station played by the test over loopback UDP, in
// the sandbox's network namespace; idstamp and latecycle.sh are the
// sandbox's recording stand-ins.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devbox.h"
#include "tool_run.h"

namespace {

const std::string kMacprov = MACPROV_BIN;

// A UDP socket on address:port (port 0: any free port) that waits at most 3 s.
int station_socket(int port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = address;
  struct timeval wait = {3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Macprov : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    // Short waits keep the retries quick; the exchange is the same.
    std::ofstream("/etc/gateway.conf", std::ios::app)
        << "MACPROV_REPLY_WAIT_MS=\"500\"\nMACPROV_RETRY_PAUSE_MS=\"50\"\n"
           "MACPROV_ANSWER_PAUSE_MS=\"50\"\n";
  }
};

TEST_F(Macprov, WithoutStationPrintsUsage) {
  ToolResult r = run_tool(kMacprov, {"macprov"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Usage: macprov <station IPv4 address>\n");
}

// Each case: the replies the station gives, in order, to successive
// requests; the last one is good. Rejected replies never reach a command
// line and make macprov ask again.
TEST_F(Macprov, ExchangeWithTheStation) {
  const std::string good = std::string("\x01\x02", 2) + "0011AABBccdd";
  struct Case {
    const char *what;
    std::vector<std::string> replies;
  } cases[] = {
      {"station answers at once", {good}},
      {"reply of 9 bytes", {std::string("\x01\x02", 2) + "0011AAB", good}},
      {"blank in the MAC", {std::string("\x01\x02", 2) + "0011AA Bccdd", good}},
      {"semicolon in the MAC", {std::string("\x01\x02", 2) + "0011AA;reboo", good}},
      {"dollar in the MAC", {std::string("\x01\x02", 2) + "0011AA$(id)d", good}},
      {"two bytes only, then non-hex",
       {"\x01\x02", std::string("\x01\x02", 2) + "0011AABBccdg", good}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    devbox::clear_logs();
    unlink("/var/mymac");
    int requests = station_socket(8901);
    int replies = station_socket(0);  // the station answers from another port
    ASSERT_GE(requests, 0);
    ASSERT_GE(replies, 0);

    ToolResult result;
    std::thread device([&] { result = run_tool(kMacprov, {"macprov", "127.0.0.1"}); });

    int asked = 0;
    for (const std::string &reply : c.replies) {
      char buf[64];
      struct sockaddr_in from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(requests, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
      ASSERT_EQ(n, 6) << "request " << asked + 1;
      EXPECT_EQ(std::string(buf, 6), "SETMAC");
      EXPECT_EQ(ntohs(from.sin_port), 9000);
      asked++;
      sendto(replies, reply.data(), reply.size(), 0, (struct sockaddr *)&from, len);
    }
    // The acknowledgement goes to the port the good reply came from.
    char ack[16];
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(replies, ack, sizeof ack, 0, (struct sockaddr *)&from, &len);
    device.join();
    EXPECT_EQ(n, 4);
    if (n == 4) {
      EXPECT_EQ(std::string(ack, 4), std::string(4, '\0'));
    }
    EXPECT_EQ(ntohs(from.sin_port), 9000);
    // No request beyond the ones answered.
    struct timeval brief = {0, 100000};
    setsockopt(requests, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    char extra[16];
    EXPECT_LT(recv(requests, extra, sizeof extra, 0), 0);
    close(requests);
    close(replies);

    EXPECT_EQ(result.status, 0);
    std::string errors;
    for (size_t i = 1; i < c.replies.size(); i++) errors += "write dev mac  error\n";
    EXPECT_EQ(result.out, errors);
    EXPECT_TRUE(devbox::wait_for_call("latecycle.sh"));
    EXPECT_EQ(devbox::recorded_shell_lines(),
              (std::vector<std::string>{"echo 0011AABBccdd >/var/mymac;idstamp set < /var/mymac;",
                                        "latecycle.sh  1 &"}));
    EXPECT_EQ(devbox::calls(), (std::vector<std::string>{"idstamp set", "latecycle.sh 1"}));
    EXPECT_EQ(devbox::read_file("/var/mymac"), "0011AABBccdd\n");
  }
}

// A station that is not given by address: the request goes to the limited
// broadcast address and reaches a station on the wire behind eth0.
TEST_F(Macprov, RequestGoesToBroadcastWithoutAStationAddress) {
  ASSERT_EQ(devbox::run("ip addr add 10.77.0.1/24 dev eth0 && ip route add default dev eth0 && "
                        "ip -n host0 addr add 10.77.0.2/24 dev peer0"),
            0);
  const std::string good = std::string("\x01\x02", 2) + "02AB00000001";
  for (const char *station : {"factory-station", "255.255.255.255", "10.77"}) {
    SCOPED_TRACE(station);
    devbox::clear_logs();
    // The station's sockets live in host0's network namespace.
    int requests = -1, replies = -1;
    std::thread([&] {
      int ns = open("/run/netns/host0", O_RDONLY);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      close(ns);
      requests = station_socket(8901, htonl(INADDR_ANY));
      replies = station_socket(0, htonl(INADDR_ANY));
    }).join();
    ASSERT_GE(requests, 0);
    ASSERT_GE(replies, 0);

    ToolResult result;
    std::thread device([&] { result = run_tool(kMacprov, {"macprov", station}); });
    char buf[64];
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(requests, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
    if (n == 6) sendto(replies, good.data(), good.size(), 0, (struct sockaddr *)&from, len);
    char ack[16];
    ssize_t acked = recv(replies, ack, sizeof ack, 0);
    device.join();
    close(requests);
    close(replies);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(std::string(inet_ntoa(from.sin_addr)), "10.77.0.1");
    EXPECT_EQ(acked, 4);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(devbox::read_file("/var/mymac"), "02AB00000001\n");
  }
}

}  // namespace
