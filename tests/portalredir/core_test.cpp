// The redirect target's core in user space (built with AddressSanitizer and
// UBSan): request parsing, client records and their ageing, the reply
// choice and text, and the reply frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "portalredir_core.h"
#include "pr_env_stub.h"
#include "pr_packets.h"

namespace {

// At 15 characters this lies inside the 9 to 54 that ParserBoundaries accepts, and it is not a
// probe host, so a request built with the default counts as ordinary browsing.
const char kHost[] = "www.example.com";

// The blank line that ends the headers follows extra directly, so each header passed in extra has
// to bring its own CR LF. Without it the text would run into the final line end and the request
// would have no blank line.
std::string get(const std::string &target, const std::string &host = kHost,
                const std::string &version = "HTTP/1.1", const std::string &extra = "") {
  return "GET " + target + " " + version + "\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Each test gets an empty table and a reset stub environment, and tests move the clock by writing
// pr_env.now. The record, the frames sent and the allocation counters outlive a call to handle(),
// so tests that loop over cases clear the frames or change the client's address between rounds.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    pr_env.reset();
    table = mac_create_hash();
    ASSERT_NE(table, nullptr);
  }
  // The order matters: the table and its records are allocations too, so the leak check can only
  // hold after mac_destroy_hash. The lock is checked first, while its depth still reflects what
  // the test body did.
  void TearDown() override {
    EXPECT_EQ(pr_env.lock_depth, 0);
    mac_destroy_hash(table);
    EXPECT_TRUE(pr_env.live.empty()) << pr_env.live.size() << " allocations leaked";
    EXPECT_TRUE(pr_env.open_frames.empty());
    pr_env.reset();
  }
  // The last argument 1 creates the record when the address is new; 0 elsewhere makes it a pure
  // lookup that yields null. Asking again for the same address returns the same record, so a test
  // can prepare a record here and then let handle() find it.
  mac_record *record(const Request &r = Request()) {
    return record_get_by_mac(table, r.client_mac.data(), 1);
  }
  // Parses payload from an exact-size buffer; "" when the parse fails.
  std::string parse(const std::string &payload, mac_record *rec) {
    // The buffer ends with the payload's last byte and has no terminator, so AddressSanitizer
    // reports a parser that reads even one byte too far. The result is copied into a string before
    // the buffer goes away, while rec->url stays with the record and is freed by the caller.
    auto buf = exact(payload);
    const char *url = url_paser(buf.get(), uint32_t(payload.size()), rec);
    return url ? std::string(url) : std::string();
  }
  int handle(const Request &r, const portalredir_info &info) {
    auto pkt = build(r);
    return portalredir_handle(table, &pkt->view, &info);
  }
  mac_hash_table *table = nullptr;
};

// These values come back in kAddress: s_port is the port behind the server name (8080), while port
// is only passed on as gw_port (2060). Swapping the two would still give a well-formed address,
// which is why they differ here.
portalredir_info rule() {
  portalredir_info info{};
  std::strcpy(info.server_url, "portal.example.net");
  std::strcpy(info.gw_ip, "192.168.1.1");
  std::strcpy(info.path, "/wifi/");
  std::strcpy(info.gw_id, "GW01");
  info.s_port = 8080;
  info.port = 2060;
  return info;
}

// ---- request parsing ----

struct ParseCase {
  const char *name;
  std::string payload;
  std::string url;  // "" when the parse must fail
  char minor;       // 0: not checked
};

TEST_F(Core, ParserBoundaries) {
  const std::string t199 = "/" + std::string(198, 'a');
  const std::string h9 = "a.example", h54 = std::string(46, 'h') + ".example";
  const std::vector<ParseCase> cases = {
      {"plain", get("/index.html?a=1&b=2"), "www.example.com/index.html?a=1&b=2", '1'},
      {"http/1.0", get("/", kHost, "HTTP/1.0"), "www.example.com/", '0'},
      {"target 199", get(t199), kHost + t199, '1'},
      {"target 200", get(t199 + "a"), "", 0},
      {"host 8", get("/", "a.exampl"), "", 0},
      {"host 9", get("/", h9), h9 + "/", 0},
      {"host 54", get("/", h54), h54 + "/", 0},
      {"host 55", get("/", h54 + "x"), "", 0},
      {"no version", "GET /\r\nHost: www.example.com\r\n\r\n", "", 0},
      {"absolute form", get("http://www.example.com/"), "", 0},
      {"lower-case host header", "GET / HTTP/1.1\r\nhost: www.example.com\r\n\r\n", "", 0},
      {"bare LF", "GET /index.html HTTP/1.1\nHost: www.example.com\n\n", "www.example.co/index.htm",
       '.'},
      {"CR as last byte", "GET /index.html HTTP/1.1\r", "", '1'},
      {"request line without end", "GET /index.html HTTP/1.1", "", 0},
      {"only 6 header bytes", "GET /index.html HTTP/1.1\r\nHost: ", "", 0},
      {"host without line end", "GET /index.html HTTP/1.1\r\nHost: www.example.com", "", 0},
      {"nothing after GET", "GET ", "", 0},
      {"slash only", "GET /", "", 0},
      {"host not first header", "GET /x HTTP/1.1\r\nUser-Agent: t\r\nHost: www.example.com\r\n\r\n",
       "www.example.com/x", '1'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one record, because the default client address never changes. That gives the
    // "CR as last byte" case its meaning: the case before it left '.' in http_minor, so finding
    // '1' shows that the digit is stored even when the parse fails afterwards.
    mac_record *rec = record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(parse(c.payload, rec), c.url);
    // A failed parse must leave no URL behind, since a half-built one would be taken for the
    // result of this request.
    if (c.url.empty()) {
      EXPECT_EQ(rec->url, nullptr);
    }
    if (c.minor) {
      EXPECT_EQ(rec->http_minor, c.minor);
    }
    // The record outlives the case, so its URL is released and cleared by hand. A pointer left
    // here would leak when the next parse stores a new one, and would break the null check of a
    // failing case.
    pr_env_free(rec->url);
    rec->url = nullptr;
  }
}

// The needle has 6 bytes and starts at offset 3, so it ends at 9: a count of 10 holds it, a count
// of 8 does not. An empty needle matches at once, even with a count of 0. A NUL in the text ends
// the search although the count goes on and the needle stands right behind it.
TEST_F(Core, UrlStrnstrStaysWithinCount) {
  const char text[] = "abcHost: x";
  EXPECT_EQ(url_strnstr(text, "Host: ", 10), text + 3);
  EXPECT_EQ(url_strnstr(text, "Host: ", 8), nullptr);  // needle would end past n
  EXPECT_EQ(url_strnstr(text, "", 0), text);
  const char with_nul[] = "ab\0Host: ";
  EXPECT_EQ(url_strnstr(with_nul, "Host: ", sizeof with_nul), nullptr);
}

TEST_F(Core, AndroidAndProbeHosts) {
  struct Case {
    const char *name;
    std::string host;
    bool android;
    uint8_t redirects;
    int force_302, portal;
  } cases[] = {
      {"browser", kHost, false, 0, 0, 1},
      {"android, no 302 yet", kHost, true, 0, 1, 1},
      {"android after a 302", kHost, true, 3, 0, 1},
      {"probe host", "captive.apple.com", true, 0, 0, 0},
      {"probe host without last label", "captive.apple", false, 0, 0, 0},
      {"9-byte leading part", "www.apple", false, 0, 0, 0},
      {"longer than a probe host", "captive.apple.com.example", false, 0, 0, 1},
      {"other probe host", "www.appleiphonecell.com", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // The case's index becomes the last address byte, so each case starts with a new record with
    // portal at 1, and no earlier probe case can have cleared it.
    r.client_mac[5] = uint8_t(&c - cases);
    mac_record *rec = record(r);
    rec->redirects = c.redirects;
    std::string ua = c.android ? "User-Agent: Mozilla/5.0 (Linux; Android 13)\r\n" : "";
    EXPECT_FALSE(parse(get("/", c.host, "HTTP/1.1", ua), rec).empty());
    EXPECT_EQ(rec->force_302, c.force_302);
    EXPECT_EQ(rec->portal, c.portal);
    pr_env_free(rec->url);
    rec->url = nullptr;
  }
}

// A window lasts 30 seconds inclusive: at 5030 the counter keeps its 7 and the start stays 5000,
// at 5031 the counter returns to 0 and the window starts again at 5031. The two rounds use
// different addresses, so the second record is also created at 5000.
TEST_F(Core, ProbeWindowRestartsAfterThirtySeconds) {
  for (uint32_t later : {30u, 31u}) {
    SCOPED_TRACE(later);
    pr_env.now = 5000;
    Request r;
    r.client_mac[5] = uint8_t(later);
    mac_record *rec = record(r);
    rec->redirects = 7;
    pr_env.now = 5000 + later;
    parse(get("/hotspot-detect.html", "captive.apple.com"), rec);
    EXPECT_EQ(rec->redirects, later == 31 ? 0 : 7);
    EXPECT_EQ(rec->window_start, later == 31 ? 5031u : 5000u);
    pr_env_free(rec->url);
    rec->url = nullptr;
  }
}

// ---- client records ----

TEST_F(Core, AddressesWithTheSameXorStaySeparate) {
  const uint8_t a[6] = {0x02, 0, 0, 0, 0, 0x03}, b[6] = {0x02, 0, 0, 0, 0x01, 0x02};
  ASSERT_EQ(mac_addr_hash(table, a), mac_addr_hash(table, b));
  mac_record *ra = record_get_by_mac(table, a, 1);
  mac_record *rb = record_get_by_mac(table, b, 1);
  ASSERT_NE(ra, rb);
  EXPECT_EQ(record_get_by_mac(table, a, 0), ra);
  EXPECT_EQ(record_get_by_mac(table, b, 0), rb);
  EXPECT_EQ(ra->portal, 1);
  EXPECT_EQ(ra->window_start, pr_env.now);
  EXPECT_EQ(ra->last_seen, pr_env.now);
  // Freeing the newer head must leave the older one reachable, and back.
  rb->last_seen = pr_env.now - 301;
  records_sweep(table, pr_env.now);
  EXPECT_EQ(record_get_by_mac(table, b, 0), nullptr);
  EXPECT_EQ(record_get_by_mac(table, a, 0), ra);
  const uint8_t c[6] = {0x03, 0, 0, 0, 0, 0x02};
  mac_record *rc = record_get_by_mac(table, c, 1);
  ra->last_seen = pr_env.now - 301;
  records_sweep(table, pr_env.now);
  EXPECT_EQ(record_get_by_mac(table, a, 0), nullptr);
  EXPECT_EQ(record_get_by_mac(table, c, 0), rc);
  // Both swept records must have been taken off the count as well, or the cap on records would be
  // reached with fewer clients than it allows.
  EXPECT_EQ(table->count, 1u);
}

TEST_F(Core, RecordCountIsCapped) {
  // A flood of invented addresses fills the table: the first one came at the
  // start, the second 5 s and all others 10 s later; nothing is idle long
  // enough for the sweep.
  uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0};
  const uint32_t start = pr_env.now;
  for (unsigned i = 0; i < PR_MAX_RECORDS; i++) {
    // The ages differ only for the first two records: 0 s, 5 s, then 10 s for the rest. This fixes
    // who gives way: flood0 first, and once it is gone flood1, without depending on the order of
    // records seen at the same moment.
    pr_env.now = start + (i < 2 ? 5 * i : 10);
    mac[3] = uint8_t(i >> 8);
    mac[4] = uint8_t(i);
    ASSERT_NE(record_get_by_mac(table, mac, 1), nullptr);
  }
  const uint8_t flood0[6] = {0x02, 0, 0, 0, 0, 0}, flood1[6] = {0x02, 0, 0, 0, 1, 0};
  // New clients a minute later still get their reply, each in place of the
  // record seen least recently, as a client that is new in every respect.
  const portalredir_info info = rule();
  struct Case {
    const char *name;
    uint8_t last;  // last byte of the client's address
    std::string extra_header;
    const char *status_line;
    const uint8_t *gone;  // the record that gave way
  } cases[] = {
      {"browser", 0x01, "", "HTTP/1.1 200 Output Follows\r\n", flood0},
      {"Android", 0x02, "User-Agent: Dalvik (Linux; U; Android 9)\r\n",
       "HTTP/1.1 302 Moved Permanently\r\n", flood1},
  };
  // At this point the oldest record has been idle for 60 seconds, well short of the 301 the sweep
  // needs, so room can only come from replacing a record.
  pr_env.now = start + 60;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.client_mac = {{0x06, 0, 0, 0, 0, c.last}};
    r.payload = get("/", kHost, "HTTP/1.1", c.extra_header);
    pr_env.frames.clear();
    EXPECT_EQ(handle(r, info), PR_DROP);
    ASSERT_EQ(pr_env.frames.size(), 1u);
    const std::string reply(pr_env.frames[0].begin() + PR_FRAME_HEADERS, pr_env.frames[0].end());
    // The status line shows that nothing of the replaced record is inherited: with its counter at
    // 0 and portal at 1 the browser gets the page and Android its first 302.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n") + 2), c.status_line);
    mac_record *rec = record_get_by_mac(table, r.client_mac.data(), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->last_seen, pr_env.now);
    EXPECT_EQ(record_get_by_mac(table, c.gone, 0), nullptr);
    EXPECT_EQ(table->count, uint32_t(PR_MAX_RECORDS));
  }
  // Once records have been idle long enough, the sweep makes room instead.
  pr_env.now += 301;
  const uint8_t extra[6] = {0x06, 0, 0, 0, 0, 0x03};
  EXPECT_NE(record_get_by_mac(table, extra, 1), nullptr);
  // The two clients served at start + 60 are now idle for exactly 301 seconds and the flood for
  // longer, so the sweep empties the table before the new record goes in and only that one is
  // counted.
  EXPECT_EQ(table->count, 1u);
}

// ---- ageing ----

TEST_F(Core, ProbeRequestsSweepIdleRecords) {
  const portalredir_info info = rule();
  for (uint32_t idle : {300u, 301u}) {
    SCOPED_TRACE(idle);
    pr_env.now = 100000;
    Request browser;
    browser.client_mac[5] = 0x01;
    browser.payload = get("/");
    ASSERT_EQ(handle(browser, info), PR_DROP);
    pr_env.now += idle;
    Request probe;
    probe.client_mac[5] = 0x02;
    probe.payload = get("/hotspot-detect.html", "captive.apple.com");
    ASSERT_EQ(handle(probe, info), PR_DROP);
    // Looking up with 0 is essential here, since 1 would create the missing record and hide that
    // it was swept.
    EXPECT_EQ(record_get_by_mac(table, browser.client_mac.data(), 0) != nullptr, idle == 300);
    EXPECT_NE(record_get_by_mac(table, probe.client_mac.data(), 0), nullptr);
    // The next round sets the clock back to 100000, and records left from this round would then
    // carry later times, so it starts from an empty table.
    mac_destroy_hash(table);
    table = mac_create_hash();
  }
}

TEST_F(Core, ProbeClientCanAgeOutItsOwnRecord) {
  const portalredir_info info = rule();
  Request probe;
  probe.payload = get("/hotspot-detect.html", "captive.apple.com");
  ASSERT_EQ(handle(probe, info), PR_DROP);
  mac_record *rec = record_get_by_mac(table, probe.client_mac.data(), 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->portal, 0);
  pr_env.now += 301;  // its last_seen stays at creation: probes do not refresh it
  ASSERT_EQ(handle(probe, info), PR_DROP);
  EXPECT_EQ(pr_env.frames.size(), 2u);  // answered before its record went
  EXPECT_EQ(record_get_by_mac(table, probe.client_mac.data(), 0), nullptr);
  // The next request starts over as an ordinary browser.
  Request again = probe;
  again.payload = get("/");
  ASSERT_EQ(handle(again, info), PR_DROP);
  // A new record starts with portal at 1, while the old one had it at 0 and an ordinary host does
  // not raise it again. The 1 therefore proves that this is a new record.
  EXPECT_EQ(record_get_by_mac(table, probe.client_mac.data(), 0)->portal, 1);
}

// The browser's last_seen of 200000 is one second ahead of the clock at 199999. Such a record
// counts as idle and goes at the next sweep; otherwise it would stay until the clock had caught up
// and passed it by the full idle time.
TEST_F(Core, ClockSetBackFreesRecordsFromTheFuture) {
  const portalredir_info info = rule();
  Request browser;
  browser.payload = get("/");
  pr_env.now = 200000;
  ASSERT_EQ(handle(browser, info), PR_DROP);
  pr_env.now = 199999;
  Request probe;
  probe.client_mac[5] = 0x02;
  probe.payload = get("/", "captive.apple.com");
  ASSERT_EQ(handle(probe, info), PR_DROP);
  EXPECT_EQ(record_get_by_mac(table, browser.client_mac.data(), 0), nullptr);
}

// ---- the verdicts ----

TEST_F(Core, Verdicts) {
  const portalredir_info info = rule();
  struct Case {
    const char *name;
    Request r;
    int verdict;
    bool reply;
  };
  // Starts from a request that would be answered and applies one change, so that each case differs
  // from the good one in a single respect and the verdict can be traced to it.
  auto req = [](auto change) {
    Request r;
    r.payload = get("/");
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"GET", req([](Request &) {}), PR_DROP, true},
      {"UDP to 80", req([](Request &r) { r.protocol = 17; }), PR_CONTINUE, false},
      {"TCP to 443", req([](Request &r) { r.dport = 443; }), PR_CONTINUE, false},
      {"no payload", req([](Request &r) { r.payload.clear(); }), PR_CONTINUE, false},
      {"3 bytes", req([](Request &r) { r.payload = "GET"; }), PR_CONTINUE, false},
      {"POST", req([](Request &r) { r.payload = "POST / HTTP/1.1\r\nHost: a.example\r\n\r\n"; }),
       PR_CONTINUE, false},
      {"lower-case get", req([](Request &r) { r.payload[0] = 'g'; }), PR_CONTINUE, false},
      {"malformed request line", req([](Request &r) { r.payload = "GET x HTTP/1.1\r\n\r\n"; }),
       PR_DROP, false},
      {"malformed host", req([](Request &r) { r.payload = get("/", "short"); }), PR_DROP, false},
      {"no Ethernet header", req([](Request &r) { r.with_eth = false; }), PR_DROP, false},
      {"later fragment", req([](Request &r) { r.frag = 0x0010; }), PR_CONTINUE, false},
      {"view shorter than the packet", req([](Request &r) { r.truncate = 1; }), PR_CONTINUE, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pr_env.frames.clear();
    EXPECT_EQ(handle(c.r, info), c.verdict);
    EXPECT_EQ(pr_env.frames.size(), c.reply ? 1u : 0u);
    EXPECT_EQ(pr_env.lock_depth, 0);
  }
}

TEST_F(Core, RequestWithoutDeviceGetsNoReply) {
  Request r;
  r.payload = get("/");
  // The packet is built here and not through handle(), because the device has to be taken away
  // between building the view and passing it on.
  auto pkt = build(r);
  pkt->view.dev = nullptr;
  const portalredir_info info = rule();
  EXPECT_EQ(portalredir_handle(table, &pkt->view, &info), PR_DROP);
  EXPECT_TRUE(pr_env.frames.empty());
}

// ---- the reply text ----

const char kAddress[] =
    "portal.example.net:8080/wifi/login/?gw_address=192.168.1.1&gw_port=2060&gw_id=GW01"
    "&ip=192.168.1.100&mac=AA:BB:CC:DD:EE:0F&url=http://www.example.com/index.html";

// Spelled out in full, down to the blank after the asterisk and the missing one after
// "Content-Type:", because replies are compared byte for byte. There is no body, hence the length
// of 0.
std::string header_302(const std::string &version, const std::string &address) {
  return version + " 302 Moved Permanently\r\nLocation: http://" + address +
         "\r\nAccess-Control-Allow-Origin: * \r\nContent-Type:text/html; "
         "charset=iso-8859-1\r\nContent-length: 0\r\nCache-control: no-cache, no-store, "
         "must-revalidate\r\nPragma: no-cache\r\nConnection: close\r\nExpires: 0\r\n\r\n";
}
std::string script_page(const std::string &address) {
  return "<html><head><title></title><script>(function(){window.location.href=\"http://" + address +
         "\";})();</script></head><body></body></html>";
}
std::string success_page(const std::string &address) {
  return "<!DOCTYPE html><html><title>Success</title><script type=\"text/javascript\">"
         "(function(){window.location.href=\"http://" +
         address + "\";})();</script><body>Success</body></html>";
}
// Sent to ordinary browsers, while ok_200 answers probes; the two differ in the status text and in
// Cache-Control. The length is computed from the body, so it stays right when the address changes.
std::string output_follows(const std::string &version, const std::string &body) {
  return version + " 200 Output Follows\r\nContent-Type: text/html\r\nContent-length: " +
         std::to_string(body.size()) +
         "\r\nServer: Embedded Server\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: "
         "no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nConnection: "
         "close\r\nExpires: 0\r\n\r\n" +
         body;
}
std::string ok_200(const std::string &version, const std::string &body) {
  return version +
         " 200 OK\r\nContent-Type: text/html\r\nContent-length: " + std::to_string(body.size()) +
         "\r\nServer: Embedded Server\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: "
         "no-cache\r\nPragma: no-cache\r\nConnection: close\r\nExpires: 0\r\n\r\n" +
         body;
}

// The reply carried by the one frame sent, as text.
std::string sent_reply() {
  // With no frame or several, the result is a text such as "<0 frames>", which equals no reply.
  // The failing comparison then shows the count, and frames[0] is never read from an empty list.
  if (pr_env.frames.size() != 1) return "<" + std::to_string(pr_env.frames.size()) + " frames>";
  const auto &f = pr_env.frames[0];
  return std::string(f.begin() + PR_FRAME_HEADERS, f.end());
}

// With portal at 1, a counter of 0 and no Android, the page is sent and the counter stays;
// otherwise a 302 goes out and the counter rises, in 8 bits, so 255 becomes 0. With portal at 0
// the counter rises each time, and only a later HTTP/1.0 request gets the success page. A version
// digit such as 2 is answered as HTTP/1.0.
TEST_F(Core, ReplyChoice) {
  struct Case {
    const char *name;
    uint8_t portal, redirects;
    bool android;
    const char *version;
    std::string reply;
    uint8_t redirects_after;
  } cases[] = {
      {"browser", 1, 0, false, "HTTP/1.1", output_follows("HTTP/1.1", script_page(kAddress)), 0},
      {"browser, HTTP/1.0", 1, 0, false, "HTTP/1.0",
       output_follows("HTTP/1.0", script_page(kAddress)), 0},
      {"browser, other version digit", 1, 0, false, "HTTP/1.2",
       output_follows("HTTP/1.0", script_page(kAddress)), 0},
      {"android browser", 1, 0, true, "HTTP/1.1", header_302("HTTP/1.1", kAddress), 1},
      {"browser after a 302", 1, 5, false, "HTTP/1.1", header_302("HTTP/1.1", kAddress), 6},
      {"302 counter wraps", 1, 255, false, "HTTP/1.0", header_302("HTTP/1.0", kAddress), 0},
      {"probe, first", 0, 0, false, "HTTP/1.0", ok_200("HTTP/1.0", script_page(kAddress)), 1},
      {"probe, later, HTTP/1.0", 0, 2, false, "HTTP/1.0",
       ok_200("HTTP/1.0", success_page(kAddress)), 3},
      {"probe, later, HTTP/1.1", 0, 2, false, "HTTP/1.1", ok_200("HTTP/1.1", script_page(kAddress)),
       3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pr_env.frames.clear();
    Request r;
    r.client_mac[0] = uint8_t(0x10 + (&c - cases));  // a fresh client each time
    mac_record *rec = record(r);
    rec->portal = c.portal;
    rec->redirects = c.redirects;
    // Probe records are made here by hand, so the request goes to an
    // ordinary host: the reply depends only on the record.
    std::string ua = c.android ? "User-Agent: Android\r\n" : "";
    r.payload = get("/index.html", kHost, c.version, ua);
    std::string expected = c.reply;
    const std::string mac_text = "AA:BB:CC:DD:EE:0F";
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X:BB:CC:DD:EE:0F", r.client_mac[0]);
    // The loop ends because the new text begins with 10 to 18 and so never contains the address
    // being searched for. Replacing it with itself would go on forever.
    for (size_t at; (at = expected.find(mac_text)) != std::string::npos;)
      expected.replace(at, mac_text.size(), mac);
    ASSERT_EQ(handle(r, rule()), PR_DROP);
    EXPECT_EQ(sent_reply(), expected);
    // rec is still the record that handle() used: the address is the same and the clock has not
    // moved, so no sweep could have freed it.
    EXPECT_EQ(rec->redirects, c.redirects_after);
    EXPECT_EQ(rec->url, nullptr);
    EXPECT_EQ(rec->response, nullptr);
  }
}

// The first 302 sets the counter to 1. Each of the 255 plain requests then finds it above 0, gets
// a 302 and raises it, the last from 255 to 0. That makes 256 redirects in a row, and the next
// request meets a counter of 0 and gets the page.
TEST_F(Core, AfterWrappingThe302CounterABrowserGetsThePageAgain) {
  Request r;
  r.payload = get("/", kHost, "HTTP/1.1", "User-Agent: Android\r\n");
  ASSERT_EQ(handle(r, rule()), PR_DROP);  // the 302 that starts the run
  r.payload = get("/");
  for (int i = 0; i < 255; i++) ASSERT_EQ(handle(r, rule()), PR_DROP);
  ASSERT_EQ(pr_env.frames.size(), 256u);
  for (const auto &f : pr_env.frames)
    ASSERT_EQ(std::string(f.begin() + PR_FRAME_HEADERS, f.begin() + PR_FRAME_HEADERS + 21),
              "HTTP/1.1 302 Moved Pe");
  pr_env.frames.clear();
  ASSERT_EQ(handle(r, rule()), PR_DROP);
  EXPECT_EQ(sent_reply().substr(0, 29), "HTTP/1.1 200 Output Follows\r\n");
}

// The URL is the last parameter inside a quoted script string. A raw & would start a second gw_id
// in the login address, and a raw quote would end the string early; encoded they become %26 and
// %22. The percent sign itself becomes %25, so decoding gives back the original.
TEST_F(Core, OriginalUrlIsPercentEncoded) {
  Request r;
  r.payload = get("/a?x=1&gw_id=evil\"<script>%");
  ASSERT_EQ(handle(r, rule()), PR_DROP);
  const std::string reply = sent_reply();
  const std::string tail = "&url=http://www.example.com/a%3Fx%3D1%26gw_id%3Devil%22%3Cscript%3E%25";
  EXPECT_NE(reply.find(tail + "\";})();</script>"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("&gw_id=evil"), std::string::npos);
}

// Content-length of a 200 reply, and the body it announces.
void expect_consistent_length(const std::string &reply) {
  const std::string tag = "Content-length: ";
  size_t at = reply.find(tag);
  ASSERT_NE(at, std::string::npos);
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(std::stoul(reply.substr(at + tag.size())), reply.size() - body - 4);
}

// The address up to the original host takes 148 bytes. For n = 150 the slash and 90 letters bring
// it to 239, leaving 160 for escapes of 3 bytes: 53 fit and the address ends at 398. For 151 it
// ends at 399, for 152 at 397. All 59 escapes would need 177 bytes, so the cut always happens.
TEST_F(Core, LongAddressIsCutAt399WithoutSplittingAnEscape) {
  // Every target length moves the 399-byte limit across a different byte
  // of the escapes, so one of them lands in the middle of each.
  for (size_t n = 150; n < 156; n++) {
    SCOPED_TRACE(n);
    pr_env.frames.clear();
    Request r;
    r.client_mac[0] = uint8_t(n);
    r.payload = get("/" + std::string(n - 60, 'a') + std::string(59, '&'));
    ASSERT_EQ(handle(r, rule()), PR_DROP);
    const std::string reply = sent_reply();
    expect_consistent_length(reply);
    const std::string pre = "window.location.href=\"http://", post = "\";})();";
    size_t from = reply.find(pre) + pre.size(), to = reply.find(post);
    const std::string address = reply.substr(from, to - from);
    EXPECT_LE(address.size(), 399u);
    EXPECT_GE(address.size(), 397u);
    EXPECT_EQ(address.substr(address.size() - 3), "%26");
  }
}

// ---- the reply frame ----

TEST_F(Core, ReplyFrame) {
  struct Case {
    const char *name;
    uint32_t seq, ack;
  } cases[] = {{"plain", 1000, 2000}, {"ack wraps", 0xfffffff0u, 0x7fffffffu}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pr_env.frames.clear();
    pr_env.frame_devs.clear();
    Request r;
    r.seq = c.seq;
    r.ack = c.ack;
    r.payload = get("/index.html");
    auto pkt = build(r);
    const portalredir_info info = rule();
    ASSERT_EQ(portalredir_handle(table, &pkt->view, &info), PR_DROP);
    ASSERT_EQ(pr_env.frames.size(), 1u);
    EXPECT_EQ(pr_env.frame_devs[0], &pkt->dev);
    const std::vector<uint8_t> &f = pr_env.frames[0];
    const uint32_t text = uint32_t(f.size() - PR_FRAME_HEADERS);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 6),
              std::vector<uint8_t>(r.client_mac.begin(), r.client_mac.end()));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 6, f.begin() + 12),
              std::vector<uint8_t>(r.server_mac.begin(), r.server_mac.end()));
    EXPECT_EQ(get16(&f[12]), 0x0800u);
    const uint8_t *ip = &f[14];
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[1], 0);
    EXPECT_EQ(get16(ip + 2), 40 + text);
    EXPECT_EQ(get16(ip + 4), 0u);
    EXPECT_EQ(get16(ip + 6), 0x4000u);
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 6);
    EXPECT_EQ(get32(ip + 12), r.daddr);
    EXPECT_EQ(get32(ip + 16), r.saddr);
    // Summing a header together with its own checksum gives 0xffff when the checksum is right, so
    // the test needs no second calculation of the field.
    EXPECT_EQ(ones_sum(std::vector<uint8_t>(ip, ip + 20)), 0xffff);
    const uint8_t *tcp = ip + 20;
    EXPECT_EQ(get16(tcp), 80u);
    EXPECT_EQ(get16(tcp + 2), r.sport);
    EXPECT_EQ(get32(tcp + 4), c.ack);
    // The payload is 51 bytes long, so the plain case acknowledges 1051. In the other case
    // 0xfffffff0 + 51 passes 32 bits and must come out as 35; the cast keeps the expected value in
    // the same range.
    EXPECT_EQ(get32(tcp + 8), uint32_t(c.seq + r.payload.size()));
    EXPECT_EQ(tcp[12], 0x50);
    EXPECT_EQ(tcp[13], 0x18);  // PSH, ACK
    EXPECT_EQ(get16(tcp + 14), 63857u);
    EXPECT_EQ(get16(tcp + 18), 0u);
    // The TCP checksum also covers a pseudo header of 12 bytes: both IP addresses, a zero,
    // protocol 6 and the length of header plus text. It is put in front of the segment before
    // summing.
    std::vector<uint8_t> pseudo(ip + 12, ip + 20);
    pseudo.insert(pseudo.end(), {0, 6, uint8_t((20 + text) >> 8), uint8_t(20 + text)});
    pseudo.insert(pseudo.end(), tcp, f.data() + f.size());
    EXPECT_EQ(ones_sum(pseudo), 0xffff);
  }
}

TEST_F(Core, ZeroTcpChecksumIsSentAsFFFF) {
  Request r;
  r.payload = get("/index.html");
  ASSERT_EQ(handle(r, rule()), PR_DROP);
  // The client's port is the one field of the reply that changes nothing
  // else in it; choose it so that the sum comes out as 0xFFFF (checksum 0).
  const std::vector<uint8_t> &f = pr_env.frames[0];
  // Bytes 26 to 33 of the frame are the two IP addresses and the TCP header starts at 34. Behind
  // the 12 bytes of pseudo header, the port is therefore at 12 + 2 and the checksum at 12 + 16.
  std::vector<uint8_t> pseudo(&f[26], &f[34]);
  pseudo.insert(pseudo.end(), {0, 6, uint8_t((f.size() - 34) >> 8), uint8_t(f.size() - 34)});
  pseudo.insert(pseudo.end(), f.begin() + 34, f.end());
  pseudo[8 + 4 + 16] = pseudo[8 + 4 + 17] = 0;  // checksum field out of the sum
  pseudo[8 + 4 + 2] = pseudo[8 + 4 + 3] = 0;    // and the port
  const uint16_t rest = ones_sum(pseudo);
  // Adding this port to the rest gives 0xffff, whose complement is 0. In ones' complement 0xffff
  // stands for zero as well, so the receiver's sum still comes out right with the value sent.
  r.sport = uint16_t(0xffff - rest);
  ASSERT_NE(r.sport, 0);
  pr_env.frames.clear();
  // A browser's record is unchanged by the page reply: same text again.
  ASSERT_EQ(handle(r, rule()), PR_DROP);
  ASSERT_EQ(pr_env.frames.size(), 1u);
  EXPECT_EQ(get16(&pr_env.frames[0][50]), 0xffffu);
}

// ---- running out of memory ----

TEST_F(Core, EachFailedAllocationIsHandled) {
  struct Flow {
    const char *name;
    std::string host;
  } flows[] = {{"browser", kHost}, {"probe", "captive.apple.com"}};
  for (const auto &flow : flows) {
    for (unsigned n = 1;; n++) {
      SCOPED_TRACE(std::string(flow.name) + " allocation " + std::to_string(n));
      mac_destroy_hash(table);
      pr_env.reset();
      table = mac_create_hash();
      // Counted from after the table's creation, so that the table itself never fails and n = 1 is
      // the request's first allocation.
      pr_env.fail_at = pr_env.allocations + n;
      Request r;
      r.payload = get("/index.html", flow.host);
      EXPECT_EQ(handle(r, rule()), PR_DROP);
      EXPECT_EQ(pr_env.lock_depth, 0);
      EXPECT_EQ(pr_env.lock_taken, 1);
      // A pure lookup, as creating the record here would move the allocation counter that decides
      // below whether the round had a failure.
      mac_record *rec = record_get_by_mac(table, r.client_mac.data(), 0);
      if (rec) {
        EXPECT_EQ(rec->url, nullptr);
        EXPECT_EQ(rec->response, nullptr);
      }
      if (pr_env.allocations < pr_env.fail_at) {  // nothing failed: all steps seen
        EXPECT_EQ(pr_env.frames.size(), 1u);
        EXPECT_GE(n, 4u);
        break;
      }
      EXPECT_TRUE(pr_env.frames.empty());
      if (n == 2) {
        // Host, target and terminator: 15 + 11 + 1 = 27 for the browser and 17 + 11 + 1 = 29 for
        // the probe.
        const std::string size = std::to_string(flow.host.size() + std::strlen("/index.html") + 1);
        EXPECT_EQ(pr_env.log,
                  std::vector<std::string>{"fun url_paser:149 malloc " + size + " final!\n"});
      }
      if (n == 3 && rec) {
        EXPECT_EQ(rec->redirects, 0);  // no reply: counters unchanged
      }
      if (n == 4) {  // the frame: the message names the reply's size plus 88
        std::string address = kAddress;
        address.replace(address.find(kHost), std::strlen(kHost), flow.host);
        const std::string body = script_page(address);
        const size_t reply = flow.host == kHost ? output_follows("HTTP/1.1", body).size()
                                                : ok_200("HTTP/1.1", body).size();
        char line[64];
        std::snprintf(line, sizeof line, "alloc skb(%02zx) failed\n", reply + 88);
        EXPECT_EQ(pr_env.log, std::vector<std::string>{line});
      }
    }
  }
}

}  // namespace
