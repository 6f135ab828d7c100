/*
 * Builds firewall scenes from a seed or from a quiet gateway's settings, writes them to the
 * database and configuration files, and prints them for failure messages. A seeded scene begins as
 * the quiet one; the row makers then append INSERT statements whose values mix ordinary,
 * malformed, out-of-range and hostile ones. The random choices share one Rng passed by reference,
 * so the order of draws is part of what a seed means: a draw added or moved changes what follows
 * it for existing seeds. Making a scene touches nothing outside memory until set_scene runs it.
 * The other programs' rules go in separately, once the chains they name exist.
 */
#include "fw_scenes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include "devbox.h"
#include "rule_tables.h"
#include "scene.h"

namespace fw_scenes {

// The path is spelled out again in kHostile and kSignatures, so it must be changed in all three
// places, or a value that ran as a command would leave a file that nobody looks for.
const char kRanMarker[] = "/tmp/fw-diff-ran";

namespace {

// Nothing is escaped between the double quotes: a hostile DMZ_HOST with a quote or a newline in it
// goes into the file raw, and whatever reads the file meets it in that form.
std::string conf_text(const Conf &conf) {
  std::string text;
  for (const auto &kv : conf) text += kv.first + "=\"" + kv.second + "\"\n";
  return text;
}

// Values that no command line may carry as they are: the value checks must
// refuse them, or they must reach iptables as one harmless word.
const std::vector<std::string> kHostile = {
    "'; touch /tmp/fw-diff-ran; '",
    "$(touch /tmp/fw-diff-ran)",
    "`touch /tmp/fw-diff-ran`",
    "x;touch /tmp/fw-diff-ran",
    "x|touch /tmp/fw-diff-ran",
    "x>/tmp/fw-diff-ran",
    "x && touch /tmp/fw-diff-ran",
    "a b",
    "\"quoted\"",
    "back\\slash",
    "tab\there",
    "new\nline",
    "%s%n%d",
    "*nat",
    "caf\xc3\xa9",
    "\xe7\xbd\x91\xe5\x85\xb3",
};

// Words the shell takes as they are but iptables reads as options or
// restore syntax.
const std::vector<std::string> kOptionLike = {
    "--help",      "-F",     "-t",     "-D", "-j",  "-4",  "-m",  "-A",  "-N",
    "--table=nat", "COMMIT", "--algo", "-C", "nat", "x,y", "a=b", "100%"};

// An SQL text literal.
std::string q(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling keeps a quote inside the literal: 1' OR '1'='1 goes out as '1'' OR ''1''=''1'. The
    // backslash is doubled for a database that reads it as an escape within a literal.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

// Values are joined as they stand, so texts must have been through q() first. No columns are
// named: the values must match the table's columns in number and order.
std::string insert(const char *table, const std::vector<std::string> &values) {
  std::string text = std::string("INSERT INTO ") + table + " VALUES (";
  for (size_t i = 0; i < values.size(); i++) text += (i ? ", " : "") + values[i];
  return text + ")";
}

std::string num(int n) { return std::to_string(n); }

// A text of the hostile or option-like kind, or one of `usual`.
std::string text_value(Rng &rng, const std::vector<std::string> &usual, int odd_percent) {
  // With odd_percent 30, 70 draws in 100 take a usual value, 21 a hostile one (70% of 30) and 9 an
  // option-like one.
  if (!rng.chance(odd_percent)) return rng.pick(usual);
  return rng.chance(70) ? rng.pick(kHostile) : rng.pick(kOptionLike);
}

// A LAN address; now and then one at an end of the address space, one the
// checks refuse, or a hostile text.
std::string address(Rng &rng) {
  // Four in five are plain addresses from .100 to .111, a span small enough for rows to overlap.
  // Of the rest a quarter are odd texts, so about 5 in 100 of all addresses.
  if (rng.chance(80)) return "192.168.1." + num(100 + rng.below(12));
  return text_value(rng,
                    {"0.0.0.0", "255.255.255.255", "192.168.1.300", "192.168.1", "192.168.1.060",
                     "192.168.1.5 ", "", "10.0.1.2"},
                    25);
}

// A range of a few addresses, reversed now and then (start above end).
std::pair<std::string, std::string> address_range(Rng &rng) {
  // The second draw moves the end by -1 to 3: with first at 105, a 0 gives 105 to 104 (reversed),
  // a 1 the single address 105, and a 4 gives 105 to 108.
  if (rng.chance(75)) {
    int first = 100 + rng.below(12);
    int last = first + rng.below(5) - 1;  // first - 1: reversed
    return {"192.168.1." + num(first), "192.168.1." + num(last)};
  }
  // Here the ends are drawn independently, so a valid start can meet a malformed or hostile end.
  std::string first = address(rng);
  std::string last = address(rng);
  return {first, last};
}

// Only 1, 2 and 3 are ids that add_time_groups and add_ip_groups insert, and each of them may be
// left out, so a row can refer to a group that does not exist; 99 never does. Repeating -1 gives
// it three draws in ten. The last entry holds quotes, so these texts must be inserted through q().
const std::vector<std::string> kGroupIds = {"-1", "-1", "-1",  "1", "2",
                                            "3",  "99", "abc", "",  "1' OR '1'='1"};

std::string group_id(Rng &rng) { return rng.pick(kGroupIds); }

// A second copy has the same id and name but times and days drawn afresh, so reading the wrong
// copy can change the rules. The tables must accept a repeated id, or set_scene reports a failure.
void add_time_groups(Rng &rng, Scene *s) {
  const std::vector<std::string> times = {"08:00", "18:00", "00:00",    "23:59", "8:00",
                                          "22:00", "06:00", "08:00:30", "24:00", "12:60",
                                          "",      "noon",  "08:00;id"};
  for (int id = 1; id <= 3; id++) {
    // Missing now and then; twice now and then (the first one counts).
    int copies = rng.chance(15) ? 0 : rng.chance(10) ? 2 : 1;
    for (int c = 0; c < copies; c++) {
      // The braces fix the order of the draws. Only the first of the two times can come from
      // kHostile, in 15 draws of 100; the second is always from the list above.
      std::vector<std::string> v{num(id), q("time " + num(id)),
                                 q(rng.chance(85) ? rng.pick(times) : rng.pick(kHostile)),
                                 q(rng.pick(times))};
      for (int d = 0; d < 7; d++) v.push_back(num(rng.pick(std::vector<int>{0, 1, 1, 2})));
      s->rows.push_back(insert("UserTimeGroup", v));
    }
  }
}

// A group left out here leaves the rows that name its id without a group, which is a case of its
// own for the program under test.
void add_ip_groups(Rng &rng, Scene *s) {
  for (int id = 1; id <= 3; id++) {
    if (rng.chance(15)) continue;
    auto range = address_range(rng);
    s->rows.push_back(
        insert("UserIpGroup", {num(id), q("group " + num(id)), q(range.first), q(range.second)}));
  }
}

// Gives 0 to 3, so each feature table filled with it is empty in about a quarter of the scenes.
// Callers draw it once, in the loop's initializer, and not again on each pass.
int row_count(Rng &rng) { return rng.below(4); }

// These go into the INSERT without quotes, as SQL numbers. The value 1 has three draws in five; 0
// and 5 have one each.
const std::vector<std::string> kStatus = {"0", "1", "1", "1", "5"};

// One URL in ten is a run of the letter u, 129 or 600 long. The others are odd texts in 30 draws
// of 100, which makes about 27 in 100 of all rows.
void add_url_filters(Rng &rng, Scene *s) {
  const std::vector<std::string> urls = {"games.example", "ads",          "a.b-c_d", "x+y",
                                         "video",         "shop.example", "q=1",     "/path"};
  for (int i = 1, n = row_count(rng); i <= n; i++) {
    // Now and then past the string match's limit, or past the loader's field.
    std::string url =
        rng.chance(10) ? std::string(rng.chance(50) ? 129 : 600, 'u') : text_value(rng, urls, 30);
    s->rows.push_back(insert("UrlFilter", {num(i), q(url), q(group_id(rng)), rng.pick(kStatus)}));
  }
}

// Holds the highest port and the number after it, a leading zero, an empty text, and 1:2, which
// iptables would read as a range if it were passed on unchecked.
const std::vector<std::string> kPortTexts = {"80",   "1",  "0",  "65535", "65536", "6881",
                                             "6889", "-1", "08", "",      "1:2",   "443"};

// The two port texts are drawn independently, so the first may be above the second (6889, then
// 80), or one may be empty while the other is set.
void add_ip_filters(Rng &rng, Scene *s) {
  for (int i = 1, n = row_count(rng); i <= n; i++) {
    auto range = address_range(rng);
    s->rows.push_back(
        insert("IpFilter", {num(i), q(range.first), q(range.second),
                            q(text_value(rng, kPortTexts, 10)), q(text_value(rng, kPortTexts, 10)),
                            num(rng.below(5) - 1), q(group_id(rng)), rng.pick(kStatus)}));
  }
}

void add_mac_filters(Rng &rng, Scene *s) {
  // Besides well-formed addresses in either case, the list has one without separators, one too
  // short, one too long, one with dashes and one with a digit that is not hexadecimal.
  const std::vector<std::string> macs = {
      "AA:BB:CC:DD:EE:01", "aa:bb:cc:dd:ee:02",   "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF",
      "02:00:00:00:01:00", "AABBCCDDEE01",        "AA:BB:CC:DD:EE",    "AA-BB-CC-DD-EE-01",
      "GG:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:01:02"};
  for (int i = 1, n = row_count(rng); i <= n; i++)
    s->rows.push_back(insert(
        "MacFilter", {num(i), q(text_value(rng, macs, 15)), q(group_id(rng)), rng.pick(kStatus)}));
}

// The four ports are independent draws with no order kept between them: 8001 can stand before 80,
// and 65536 or -1 can turn up in any of the four.
void add_port_forwards(Rng &rng, Scene *s) {
  const std::vector<int> ports = {0, 1, 80, 8000, 8001, 5060, 5061, 65535, 65536, -1};
  for (int i = 1, n = row_count(rng); i <= n; i++) {
    s->rows.push_back(insert(
        "PortForward",
        {num(i), q(text_value(rng, {"web", "voice", ""}, 30)), q(address(rng)),
         num(rng.below(5) - 1), num(rng.pick(ports)), num(rng.pick(ports)), num(rng.pick(ports)),
         num(rng.pick(ports)), num(rng.pick(std::vector<int>{0, 1, 2})),
         rng.pick(std::vector<std::string>{"0", "1", "1", "1", "2"})}));
  }
}

// The application texts are the App_Features of kSignatures, so a row can match an entry there;
// keep the two lists in step. XUNLEI and xunlei differ only in case, and one name in twenty is 250
// letters long instead.
void add_behaviors(Rng &rng, Scene *s) {
  const std::vector<std::string> apps = {"xunlei", "qq", "video_flv", "XUNLEI", "bittorrent", ""};
  for (int i = 1, n = row_count(rng); i <= n; i++) {
    std::string app = rng.chance(5) ? std::string(250, 'p') : text_value(rng, apps, 20);
    s->rows.push_back(insert(
        "UserBehavior",
        {num(i), rng.pick(kStatus), num(rng.pick(std::vector<int>{1, 2, 3, 9})), num(rng.below(2)),
         num(rng.below(100)), q(app), num(rng.pick(std::vector<int>{0, 0, 1})), num(rng.below(3)),
         num(rng.below(10)), q(group_id(rng)), q(group_id(rng))}));
  }
}

// Both bandwidths are drawn on their own, so a usable one can be paired with an empty or malformed
// one. 999999999 and 1000000000 lie on either side of the step from nine digits to ten.
void add_ip_qos(Rng &rng, Scene *s) {
  const std::vector<std::string> bandwidths = {"4096",      "1024",       "512", "0",
                                               "999999999", "1000000000", "",    "12k"};
  for (int i = 1, n = row_count(rng); i <= n; i++) {
    s->rows.push_back(
        insert("IpQoS", {num(i), rng.pick(std::vector<std::string>{"0", "1", "1", "3"}),
                         num(rng.below(2)), q(text_value(rng, bandwidths, 10)),
                         q(text_value(rng, bandwidths, 10)), q(group_id(rng)), q(group_id(rng))}));
  }
}

// Rules other programs add. Some equal rules netorchd adds or deletes, some
// sit in netorchd's own chains; the jumps reach netorchd's chains from hooks
// where the kernel refuses some of the rules netorchd puts there (a MAC
// match outside PREROUTING, INPUT and FORWARD; DNAT outside PREROUTING and
// OUTPUT) or takes them all (an input interface on the way out is refused
// only by iptables itself, in a built-in chain).
const std::vector<std::string> kOtherRules = {
    "iptables -A INPUT -p tcp --dport 22 -j ACCEPT",
    "iptables -I FORWARD -s 192.168.1.77 -j DROP",
    "iptables -t mangle -A POSTROUTING -o eth1 -j MARK --set-mark 7",
    "iptables -A INPUT -m comment --comment other-program -j ACCEPT",
    "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE",
    "iptables -A INPUT ! -i eth1 -j ACCEPT",
    "iptables -A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT",
    "iptables -I FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
    "iptables -A FORWARD -p 50 -i eth1 -o br0 -j ACCEPT",
    "iptables -t mangle -A FORWARD -o eth1 -j DROP",
    "iptables -A FORWARD -i eth1 -m state --state ESTABLISHED,RELATED -j ACCEPT",
    "iptables -A INPUT -i eth1 -d 192.168.1.1 -p udp --sport 67 --dport 67 -j ACCEPT",
    "iptables -t mangle -A wan_ipfilter -s 10.9.9.9 -j RETURN",
    "iptables -A wan1_portfw -p udp --dport 53 -j ACCEPT",
    "iptables -t nat -A wan1_dmz -p tcp --dport 2222 -j RETURN",
    "iptables -t mangle -A OUTPUT -j wan_urlfilter",
    "iptables -t mangle -A INPUT -j wan_macfilter",
    "iptables -t nat -A OUTPUT -j wan1_portfw",
    "iptables -t mangle -A OUTPUT -j wan_macfilter",
    "iptables -t mangle -A POSTROUTING -j wan_macfilter",
    "iptables -t nat -A POSTROUTING -j wan1_portfw",
    "iptables -t nat -A POSTROUTING -j wan1_dmz",
    "iptables -A OUTPUT -j wan1_webaccess",
    "iptables -A OUTPUT -j wan1_dmz",
};

// A firewall scene's restore fault comes at one of the first calls of its
// batched runs (behaviour and firewall, fresh and existing, together).
const int kRestoreCalls = 4;

// Application classes for behaviour rules and smart shaping: names with
// rules of their own, a name that differs from one only in case, names that
// must not reach a command line. Class 9 has none.
const char kSignatures[] =
    "CREATE TABLE App_Info (App_Id INTEGER PRIMARY KEY, App_Name TEXT, Class_Id INTEGER,"
    " App_Features TEXT);"
    "INSERT INTO App_Info (App_Name, Class_Id, App_Features) VALUES"
    " ('video', 1, 'video_flv'), ('chat', 1, 'qq'), ('download', 2, 'xunlei'),"
    " ('upper', 2, 'XUNLEI'), ('hostile', 2, 'a;touch /tmp/fw-diff-ran'), ('empty', 2, ''),"
    " ('subst', 3, '$(touch /tmp/fw-diff-ran)'), ('torrent', 3, 'bittorrent');";

}  // namespace

// Replaces the first match in place, so the file keeps its order: WAN1_UP_BW stays where
// quiet_scene put it, while APP_CLASS1_WEIGHT, which is not there, is added at the end.
void set_key(Conf *conf, const std::string &key, const std::string &value) {
  for (auto &kv : *conf)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  conf->emplace_back(key, value);
}

std::string printable(const std::string &text) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive. Where char is signed, 0xc3 would be
  // widened to a negative int and printed as ffffffc3, too long for the buffer below. A backslash
  // already in the text is not escaped, so the result is for reading, not for turning back into
  // bytes.
  for (unsigned char c : text) {
    if (c >= ' ' && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string describe(const Scene &s) {
  std::string text = "scene " + s.name + ":\n";
  // make_pair turns each file name into a pointer, which gives the three pairs one type, as the
  // braced list needs, although the names differ in length. The configurations are pointed to, not
  // copied.
  for (const auto &file :
       {std::make_pair("firewall.conf", &s.firewall), std::make_pair("wan.conf", &s.wan),
        std::make_pair("dmz.conf", &s.dmz)}) {
    text += std::string("  ") + file.first + ":";
    for (const auto &kv : *file.second)
      text += " " + kv.first + "=\"" + printable(kv.second) + "\"";
    text += "\n";
  }
  // Rows go through printable so that a newline inside a hostile value cannot split the row over
  // two lines of the message.
  for (const std::string &row : s.rows) text += "  " + printable(row) + "\n";
  for (const std::string &table : s.missing) text += "  DROP TABLE " + table + "\n";
  for (const std::string &rule : s.other_rules) text += "  other program: " + rule + "\n";
  for (const std::string &statement : s.between)
    text += "  between the runs: " + printable(statement) + "\n";
  std::string fault = fw_faults::describe(s.fault);
  if (!fault.empty()) text += "  restore fault: " + fault + "\n";
  return text;
}

Scene quiet_scene(const std::string &name) {
  Scene s;
  s.name = name;
  s.firewall = {{"URLFILTER_ENABLED", "0"},
                {"IPPORTFILTER_ENABLED", "0"},
                {"MACFILTER_ENABLED", "0"},
                {"PORTFW_ENABLED", "0"}};
  // The five shaping levels add up to 100 (40+30+20+5+5), so a hand scene that switches
  // WAN_SMARTQOS_ENABLED on starts from a full split. Seeded scenes draw each level by itself, and
  // their sum can be anything.
  s.wan = {{"WAN1_CONN_TYPE", "1"},       {"WAN2_CONN_TYPE", "3"},
           {"WAN3_CONN_TYPE", "3"},       {"WAN4_CONN_TYPE", "3"},
           {"WAN1_UP_BW", "20000"},       {"WAN1_DW_BW", "100000"},
           {"WAN1_WEB_WAN_ACCESS", "1"},  {"WAN1_WEB_WAN_ACCESS_PORT", "8080"},
           {"WAN_SMARTQOS_ENABLED", "0"}, {"WAN_SMARTQOS_L1", "40"},
           {"WAN_SMARTQOS_L2", "30"},     {"WAN_SMARTQOS_L3", "20"},
           {"WAN_SMARTQOS_L4", "5"},      {"WAN_SMARTQOS_L5", "5"}};
  s.dmz = {{"DMZ_ENABLED", "0"}, {"DMZ_HOST", "192.168.1.10"}};
  return s;
}

// The same seed gives the same scene, so the number in a failure message is enough to build it
// again. The statements for between are left empty here; only scenes made by hand can have them.
Scene scene_from_seed(uint64_t seed) {
  Rng rng(seed);
  Scene s = quiet_scene("seed " + std::to_string(seed));
  set_key(&s.firewall, "URLFILTER_ENABLED", rng.pick(std::vector<std::string>{"0", "1", "1", "2"}));
  // IP and MAC filter: 0 or less off, 2 blacklist, other positive whitelist.
  const std::vector<std::string> list_modes = {"0", "1", "2", "2", "3", "-1", "x"};
  set_key(&s.firewall, "IPPORTFILTER_ENABLED", rng.pick(list_modes));
  set_key(&s.firewall, "MACFILTER_ENABLED", rng.pick(list_modes));
  set_key(&s.firewall, "PORTFW_ENABLED", rng.pick(std::vector<std::string>{"0", "1", "1"}));

  set_key(&s.wan, "WAN1_UP_BW",
          rng.pick(std::vector<std::string>{"20000", "20000", "0", "", "9x", "1000000000"}));
  set_key(&s.wan, "WAN1_DW_BW", rng.pick(std::vector<std::string>{"100000", "0", "999999999"}));
  set_key(&s.wan, "WAN1_WEB_WAN_ACCESS", rng.pick(std::vector<std::string>{"0", "1"}));
  set_key(&s.wan, "WAN1_WEB_WAN_ACCESS_PORT",
          rng.pick(std::vector<std::string>{"8080", "8080", "0", "65535", "65536", "80;id", ""}));
  set_key(&s.wan, "WAN_SMARTQOS_ENABLED", rng.pick(std::vector<std::string>{"0", "0", "1"}));
  for (int level = 1; level <= 5; level++)
    set_key(&s.wan, "WAN_SMARTQOS_L" + num(level),
            rng.pick(std::vector<std::string>{"40", "30", "0", "100", "150", "-5", "x"}));
  for (int app_class = 1; app_class <= 5; app_class++)
    set_key(&s.wan, "APP_CLASS" + num(app_class) + "_WEIGHT",
            rng.pick(std::vector<std::string>{"0", "1", "2", "3", "4", "", "9"}));

  set_key(&s.dmz, "DMZ_ENABLED", rng.pick(std::vector<std::string>{"0", "1", "1"}));
  set_key(&s.dmz, "DMZ_HOST",
          rng.chance(60) ? "192.168.1.10" : text_value(rng, {"0.0.0.0", "192.168.1.256", ""}, 30));

  add_time_groups(rng, &s);
  add_ip_groups(rng, &s);
  add_url_filters(rng, &s);
  add_ip_filters(rng, &s);
  add_mac_filters(rng, &s);
  add_port_forwards(rng, &s);
  add_behaviors(rng, &s);
  add_ip_qos(rng, &s);
  // The rows already made for this table stay in the scene: set_scene inserts them first and drops
  // the table afterwards.
  if (rng.chance(15)) s.missing.push_back(rng.pick(kFeatureTables));
  // Draws 0 to 4 rules, and the same one can come twice, which leaves equal rules in one chain.
  for (int i = 0, n = rng.below(5); i < n; i++) s.other_rules.push_back(rng.pick(kOtherRules));
  // Takes the seed itself and not rng, so the fault does not depend on how many draws the scene
  // used.
  s.fault = fw_faults::fault_from_seed(seed, kRestoreCalls);
  return s;
}

// The old file is removed first because CREATE TABLE would fail on a table that is already there.
// The handle is closed on failure too, as SQLite asks, and closing a null handle does nothing.
// After a false return a partly filled file may remain.
bool make_signature_file() {
  unlink("/usr/dpilib.db");
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open("/usr/dpilib.db", &db) == SQLITE_OK &&
            sqlite3_exec(db, kSignatures, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool set_scene(const Scene &s) {
  bool ok = scene::create_rule_tables();
  // The call stands before && ok, so the remaining rows are still tried after one is refused and
  // ok stays false. The drops come after the rows, which need their tables.
  for (const std::string &row : s.rows) ok = scene::sql(row) && ok;
  for (const std::string &table : s.missing) ok = scene::sql("DROP TABLE " + table) && ok;
  // Here ok stands last: the files are written even if the database refused something, but the
  // first file that fails keeps the later ones from being written.
  ok = devbox::write_file("/var/config/firewall.conf", conf_text(s.firewall)) &&
       devbox::write_file("/var/config/wan.conf", conf_text(s.wan)) &&
       devbox::write_file("/var/config/dmz.conf", conf_text(s.dmz)) && ok;
  if (!ok) ADD_FAILURE() << "the scene could not be set up\n" << describe(s);
  return ok;
}

// A refused rule is recorded without ending the loop, so the rest still go in. Rules that name
// chains such as wan_ipfilter or wan1_dmz need the layout in place beforehand.
void add_other_rules(const Scene &s) {
  for (const std::string &rule : s.other_rules) {
    std::string out;
    if (devbox::run(rule, &out) != 0)
      ADD_FAILURE() << "other program's rule refused: " << rule << "\n" << out;
  }
}

// Each statement is tried even if an earlier one was refused, and nothing here undoes what they
// change.
void run_between(const Scene &s) {
  for (const std::string &statement : s.between)
    if (!scene::sql(statement))
      ADD_FAILURE() << "statement between the runs refused: " << statement;
}

}  // namespace fw_scenes
