// libipt_PORTALREDIR loaded by libxtables in this process, the way iptables
// loads it: the options' effect on the 240 record bytes, listing, saving
// and parsing the saved form again.
#include <gtest/gtest.h>

#include <xtables.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// libxtables calls this for fatal errors and relies on it not returning. The message goes to
// stderr and the status becomes the exit code, the two things EXPECT_EXIT examines in
// RejectedValues.
[[noreturn]] void exit_err(xtables_exittype status, const char *msg, ...) {
  va_list args;
  va_start(args, msg);
  std::vfprintf(stderr, msg, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(status);
}

// No kernel is asked: the module is not loaded on this machine.
int any_revision(const char *, uint8_t, int) { return 1; }

xtables_globals globals = {0, "iptables", "test", nullptr, nullptr, exit_err, any_revision};

constexpr size_t kRecord = 240;
using Option = std::pair<std::string, std::string>;  // name without "--", value

// The extension is loaded once for the whole suite and shared through a static pointer. Tests keep
// apart because each builds its own record buffer and no state of a rule is held in the fixture.
class Extension : public ::testing::Test {
 protected:
  // The library directory is read from the environment during initialisation, so setenv has to
  // come first. If the extension cannot be loaded, XTF_LOAD_MUST_SUCCEED ends the process through
  // exit_err.
  static void SetUpTestSuite() {
    setenv("XTABLES_LIBDIR", PORTALREDIR_XTABLES_DIR, 1);
    ASSERT_EQ(xtables_init_all(&globals, NFPROTO_IPV4), 0);
    target = xtables_find_target("PORTALREDIR", XTF_LOAD_MUST_SUCCEED);
  }

  // The record after parsing options in order, as iptables does: the
  // record starts zero-filled and no init function runs.
  static std::vector<uint8_t> parse(const std::vector<Option> &options) {
    std::vector<uint8_t> buf(sizeof(xt_entry_target) + kRecord);
    auto *t = reinterpret_cast<xt_entry_target *>(buf.data());
    t->u.target_size = uint16_t(buf.size());
    unsigned flags = 0;
    for (const auto &o : options) {
      int c = 0;
      // The option list ends with an entry whose name is null. A code of 0 therefore means that
      // the name was not found, and the check below names the option that is missing.
      for (const option *opt = target->extra_opts; opt->name; opt++)
        if (o.first == opt->name) c = opt->val;
      EXPECT_NE(c, 0) << o.first;
      char *argv[] = {nullptr};
      // iptables hands over an option's value in getopt's global optarg, not as an argument, so it
      // is set before each call.
      optarg = const_cast<char *>(o.second.c_str());
      EXPECT_EQ(target->parse(c, argv, 0, &flags, nullptr, &t), 1);
    }
    target->final_check(flags);
    return buf;
  }

  // stdout is flushed before capturing so that older buffered text does not end up in the result,
  // and again afterwards so that the extension's output is complete. fn is a plain function
  // pointer, which the lambdas can become because target is static and needs no capture.
  static std::string capture(void (*fn)(const xt_entry_target *), const std::vector<uint8_t> &rec) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn(reinterpret_cast<const xt_entry_target *>(rec.data()));
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
  static std::string print(const std::vector<uint8_t> &rec) {
    return capture([](const xt_entry_target *t) { target->print(nullptr, t, 0); }, rec);
  }
  static std::string save(const std::vector<uint8_t> &rec) {
    return capture([](const xt_entry_target *t) { target->save(nullptr, t); }, rec);
  }

  static xtables_target *target;
};

xtables_target *Extension::target = nullptr;

// Splits at white space into pairs of name and value and drops the two dashes. This works because
// values with blanks are refused when a rule is parsed; an empty saved text gives no options.
std::vector<Option> options_of(const std::string &saved) {
  std::istringstream in(saved);
  std::vector<Option> out;
  std::string name, value;
  while (in >> name >> value) out.emplace_back(name.substr(2), value);
  return out;
}

// The length is bounded by the field's width, so a field filled to its last byte without a
// terminator is read without running into the next one.
std::string text_at(const std::vector<uint8_t> &rec, size_t offset, size_t width) {
  const char *p = reinterpret_cast<const char *>(rec.data() + sizeof(xt_entry_target) + offset);
  return std::string(p, strnlen(p, width));
}

// Copied with memcpy because the byte buffer gives no promise of alignment; the number is in the
// machine's own byte order.
uint32_t number_at(const std::vector<uint8_t> &rec, size_t offset) {
  uint32_t v;
  std::memcpy(&v, rec.data() + sizeof(xt_entry_target) + offset, 4);
  return v;
}

TEST_F(Extension, Registration) {
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target->name, "PORTALREDIR");
  EXPECT_EQ(target->revision, 0);
  EXPECT_EQ(target->family, NFPROTO_IPV4);
  EXPECT_EQ(target->size, kRecord);
  EXPECT_EQ(target->userspacesize, kRecord);
  EXPECT_EQ(target->init, nullptr);
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  target->help();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "PORTALREDIR target options\n"
            "  --server-url value           <portal.example.com>\n"
            "  --gw_ip      value           <>\n"
            "  --gw_id      value           <> 20\n"
            "  --port       value           <>\n"
            "  --s-port     value           <>\n"
            "  --path       value           </> 20\n");
}

// Texts are cut to leave room for a terminator: 120 characters of URL become 99 in a field of 100,
// and the 17 of the address become 16. A number is read up to its first other character, so
// "2060x" gives 2060 and "-1" gives 4294967295, while "abc" leaves the earlier 8080 in place.
TEST_F(Extension, ParsePrintSave) {
  const std::string url120(120, 'u');
  struct Case {
    const char *name;
    std::vector<Option> options;
    std::string url, ip, path, id;
    uint32_t port, s_port;
    std::string saved;
  } cases[] = {
      {"no options", {}, "", "", "", "", 0, 0, ""},
      {"all options",
       {{"server-url", "portal.example.net"},
        {"gw_ip", "192.168.1.1"},
        {"gw_id", "GW01"},
        {"port", "2060"},
        {"s-port", "8080"},
        {"path", "/wifi/"}},
       "portal.example.net",
       "192.168.1.1",
       "/wifi/",
       "GW01",
       2060,
       8080,
       " --server-url portal.example.net --gw_ip 192.168.1.1 --gw_id GW01 --port 2060"
       " --s-port 8080 --path /wifi/"},
      {"port -1", {{"port", "-1"}}, "", "", "", "", 4294967295u, 0, " --port 4294967295"},
      {"bad number", {{"s-port", "abc"}}, "", "", "", "", 0, 0, ""},
      {"bad number after a good one",
       {{"s-port", "8080"}, {"s-port", "abc"}},
       "",
       "",
       "",
       "",
       0,
       8080,
       " --s-port 8080"},
      {"number with a tail", {{"port", "2060x"}}, "", "", "", "", 2060, 0, " --port 2060"},
      {"120-character url",
       {{"server-url", url120}},
       url120.substr(0, 99),
       "",
       "",
       "",
       0,
       0,
       " --server-url " + url120.substr(0, 99)},
      {"gw_id twice",
       {{"gw_id", std::string(80, 'x')}, {"gw_id", "b"}},
       "",
       "",
       "",
       "b",
       0,
       0,
       " --gw_id b"},
      {"17-character address",
       {{"gw_ip", "192.168.100.100:1"}},
       "",
       "192.168.100.100:",
       "",
       "",
       0,
       0,
       " --gw_ip 192.168.100.100:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> rec = parse(c.options);
    EXPECT_EQ(text_at(rec, 0, 100), c.url);
    EXPECT_EQ(text_at(rec, 100, 17), c.ip);
    EXPECT_EQ(text_at(rec, 117, 50), c.path);
    EXPECT_EQ(text_at(rec, 167, 65), c.id);
    EXPECT_EQ(number_at(rec, 232), c.s_port);
    EXPECT_EQ(number_at(rec, 236), c.port);
    // Behind each text the field is zero, whatever an earlier value left.
    size_t ends[][2] = {{0, 100}, {100, 117}, {117, 167}, {167, 232}};
    for (auto &e : ends) {
      // The "gw_id twice" case needs this: the 80 letters fill the field, and the later "b" must
      // clear what follows it. Leftovers would be invisible when printed, yet two equal rules
      // would differ in their bytes.
      size_t len = text_at(rec, e[0], e[1] - e[0]).size();
      for (size_t i = e[0] + len; i < e[1]; i++)
        ASSERT_EQ(rec[sizeof(xt_entry_target) + i], 0) << "offset " << i;
    }
    EXPECT_EQ(print(rec), "PORTALREDIR url:" + c.url + " ip:" + c.ip + " path:" + c.path +
                              " id:" + c.id + " dpt:" + std::to_string(c.port) +
                              " s-pt:" + std::to_string(c.s_port));
    const std::string saved = save(rec);
    EXPECT_EQ(saved, c.saved);
    // Saving leaves out empty texts and zero numbers, and parsing starts from zeros, so nothing is
    // lost by that. Cut values are saved as cut and fit when read again, which makes the whole
    // buffer equal.
    EXPECT_EQ(parse(options_of(saved)), rec) << "saved rule does not restore the record";
  }
}

// The result 0 tells the caller that the option belongs to someone else, and flags must stay as
// they were. No entry size is set and final_check is not run, since a single parse call is all
// that is tested.
TEST_F(Extension, UnknownOptionIsNotTaken) {
  std::vector<uint8_t> buf(sizeof(xt_entry_target) + kRecord);
  auto *t = reinterpret_cast<xt_entry_target *>(buf.data());
  unsigned flags = 0;
  char *argv[] = {nullptr};
  optarg = const_cast<char *>("x");
  EXPECT_EQ(target->parse('7', argv, 0, &flags, nullptr, &t), 0);
  EXPECT_EQ(flags, 0u);
}

// These texts go unencoded into the login address that core_test.cpp expects, inside a quoted
// script string or a Location line. A quote would end the string and a CR LF the header line,
// while a blank would split the saved option.
TEST_F(Extension, RejectedValues) {
  struct Case {
    Option option;
    const char *message;
  } cases[] = {
      {{"path", "!"}, "PORTALREDIR: unexpected `!'"},
      {{"server-url", "a\"b"}, "PORTALREDIR: bad value for --server-url"},
      {{"gw_id", "a b"}, "PORTALREDIR: bad value for --gw_id"},
      {{"path", "/<script>/"}, "PORTALREDIR: bad value for --path"},
      {{"gw_ip", "1.2.3.4\r\nX"}, "PORTALREDIR: bad value for --gw_ip"},
      {{"server-url", "a\\b"}, "PORTALREDIR: bad value for --server-url"},
      {{"gw_id", "it's"}, "PORTALREDIR: bad value for --gw_id"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option.first + " " + c.option.second);
    // The refusal ends the process, so parse runs in a child process, and both its exit code and
    // its message on stderr are compared.
    EXPECT_EXIT(parse({c.option}), ::testing::ExitedWithCode(PARAMETER_PROBLEM), c.message);
  }
}

}  // namespace
