// Text and small-file helpers that need nothing of the machine: MAC forms,
// wireless section names, tokens, pid files, resolver files.
#include "if_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// A test may create whatever it likes below the directory, as the teardown removes the whole tree.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/if_helpers_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // The full path is returned, so a test can create a file and hand it to the helper under test in
  // one step.
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST(MacText, ConvertsBetweenForms) {
  struct Row {
    const char *colon, *plain;
  } rows[] = {
      {"00:11:22:AA:BB:CC", "001122AABBCC"},
      {"02:00:00:00:00:0f", "02000000000f"},  // digits copied as they are
  };
  for (const Row &r : rows) {
    // Twelve digits and a terminator need 13 bytes; the five colons bring the other form to 18.
    char plain[13] = "";
    char colon[18] = "";
    EXPECT_EQ(0, mac_colon_to_plain(r.colon, plain));
    EXPECT_STREQ(r.plain, plain);
    // The two functions take their arguments in opposite order: the source comes first when colons
    // are removed and second when they are added. Both parameters are character pointers, so
    // mixing them up may still compile.
    EXPECT_EQ(0, mac_plain_to_colon(colon, r.plain));
    EXPECT_STREQ(r.colon, colon);
  }
}

TEST(MacText, ShortSourceStopsAtItsEnd) {
  char plain[13];
  // The filling leaves no zero byte in the buffer, so the comparison succeeds only if the function
  // ends the text itself.
  memset(plain, 'x', sizeof plain);
  mac_colon_to_plain("00:11", plain);
  EXPECT_STREQ("0011", plain);
  char colon[18];
  memset(colon, 'x', sizeof colon);
  mac_plain_to_colon(colon, "0011");
  EXPECT_STREQ("00:11", colon);
}

TEST(WlanSection, MapsWlan0AndItsVirtualInterfaces) {
  struct Row {
    const char *ifname;
    int result;
    const char *section;
  } rows[] = {
      {"wlan0", 1, "WLAN0"},         {"wlan0-va1", 1, "WLAN0_VAP1"}, {"wlan0-va3", 1, "WLAN0_VAP3"},
      {"wlan0-vxd", 1, "WLAN0_VXD"}, {"wlan0-wds0", 1, "WLAN0"},     {"wlan1", 0, "untouched"},
      {"wlan1-va1", 0, "untouched"}, {"eth0", 0, "untouched"},
  };
  for (const Row &r : rows) {
    char section[32] = "untouched";
    EXPECT_EQ(r.result, wlan_section_name(r.ifname, section)) << r.ifname;
    EXPECT_STREQ(r.section, section) << r.ifname;
  }
}

TEST(WlanSection, BaseNameAndSuffixWriteNoTerminator) {
  char base[8];
  memset(base, '#', sizeof base);
  if_base_name("wlan0-va2", base);
  // Exactly eight bytes are compared because the result has no terminator. The five characters of
  // wlan0 leave three marks standing, so callers must clear the buffer beforehand.
  EXPECT_EQ(std::string("wlan0###"), std::string(base, 8));

  char suffix[6];
  memset(suffix, '#', sizeof suffix);
  // The suffix is the part between the first and the second dash, so "-extra" doesn't follow va2
  // into the six bytes.
  if_suffix("wlan0-va2-extra", suffix);
  EXPECT_EQ(std::string("va2###"), std::string(suffix, 6));

  memset(suffix, '#', sizeof suffix);
  if_suffix("wlan0", suffix);  // shorter than six: nothing copied
  EXPECT_EQ(std::string("######"), std::string(suffix, 6));
}

TEST(GetToken, TakesTheNthToken) {
  struct Row {
    const char *src;
    const char *delims;
    int n;
    size_t size;
    const char *token;
  } rows[] = {
      {"8 Asia/Shanghai", " ", 1, 64, "8"},
      {"8 Asia/Shanghai", " ", 2, 64, "Asia/Shanghai"},
      {"8 Asia/Shanghai", " ", 3, 64, ""},
      {"a,,b;c", ",;", 3, 64, "c"},  // runs of delimiters are one split
      {"abcdefgh", " ", 1, 4, "abc"},
      {"a b", " ", 0, 64, ""},
      {"", " ", 1, 64, ""},
  };
  for (const Row &r : rows) {
    char dest[64] = "stale";
    get_token(r.src, dest, r.size, r.n, r.delims);
    EXPECT_STREQ(r.token, dest) << r.src << " #" << r.n;
  }
}

TEST(GetToken, SourceLongerThanTheWorkBufferIsCut) {
  std::string src(300, 'x');
  // The destination is larger than the source, so the cut to 255 can only come from the function's
  // own buffer.
  char dest[512];
  get_token(src.c_str(), dest, sizeof dest, 1, " ");
  EXPECT_EQ(255u, strlen(dest));
}

TEST_F(TempDir, FirstLineAndIntFile) {
  write("pid", "1234\nsecond\n");
  // The line break is part of the returned line, so callers who need the bare text must remove it.
  // A missing file gives an empty string, not null.
  EXPECT_STREQ("1234\n", read_first_line(path("pid").c_str()));
  EXPECT_STREQ("", read_first_line(path("missing").c_str()));
  write("long", std::string(300, '7') + "\n");
  // At most 254 characters of a line come back, and the line break of a longer line is then
  // missing.
  EXPECT_EQ(254u, strlen(read_first_line(path("long").c_str())));

  // Reading stops at the first character that isn't a digit, here the line break. A missing file
  // and text without a leading number both give 0, so 0 can't be taken as a valid stored number.
  EXPECT_EQ(1234, read_int_file(path("pid").c_str()));
  EXPECT_EQ(0, read_int_file(path("missing").c_str()));
  write("junk", "x1\n");
  EXPECT_EQ(0, read_int_file(path("junk").c_str()));
}

TEST_F(TempDir, ExistsAndContains) {
  write("resolv", "search lan\nnameserver 10.0.0.1\n");
  EXPECT_EQ(1, file_exists(path("resolv").c_str()));
  // A directory counts as existing too, so the result doesn't promise that the path can be read as
  // a file.
  EXPECT_EQ(1, file_exists(dir_.c_str()));
  EXPECT_EQ(0, file_exists(path("missing").c_str()));

  EXPECT_EQ(1, file_contains(path("resolv").c_str(), "10.0.0.1"));
  // The search is for plain text anywhere, across blanks as well; an address would also be found
  // inside a longer one.
  EXPECT_EQ(1, file_contains(path("resolv").c_str(), "nameserver 10.0"));
  EXPECT_EQ(0, file_contains(path("resolv").c_str(), "10.0.0.2"));
  EXPECT_EQ(0, file_contains(path("missing").c_str(), "10.0.0.1"));
}

TEST_F(TempDir, AppendMissingLinesAddsEachNewServerOnce) {
  // The target's last line has no line end; 11.1.1.10 looks like 1.1.1.1.
  std::string target = write("resolv.conf", "nameserver 10.0.0.1\nnameserver 11.1.1.10");
  // The source is a peer's answer: only whole "nameserver <address>" lines
  // are servers, and their text never reaches a shell.
  std::string source = write("resolv_wan1.conf",
                             "nameserver 10.0.0.1\n"
                             "# nameserver 10.0.0.9\n"
                             "search example.com\n"
                             "nameserver 10.0.0.3; touch " +
                                 path("ran") +
                                 "\n"
                                 "nameserver 10.0.0.5 10.0.0.6\n"
                                 "nameserver 1.1.1.1\n"
                                 "  nameserver   10.0.0.4");
  append_missing_lines(target.c_str(), source.c_str());
  const std::string expected =
      "nameserver 10.0.0.1\nnameserver 11.1.1.10\nnameserver 1.1.1.1\nnameserver 10.0.0.4\n";
  EXPECT_EQ(expected, read("resolv.conf"));
  EXPECT_EQ(0, file_exists(path("ran").c_str()));

  // A second run with the same source must change nothing, so the function can be called
  // repeatedly without the file growing.
  append_missing_lines(target.c_str(), source.c_str());  // all present now
  EXPECT_EQ(expected, read("resolv.conf"));

  append_missing_lines(target.c_str(), path("missing").c_str());
  EXPECT_EQ(expected, read("resolv.conf"));

  // A target that doesn't exist is created, while a missing source, as above, leaves the target
  // alone.
  append_missing_lines(path("new.conf").c_str(), source.c_str());
  EXPECT_EQ("nameserver 10.0.0.1\nnameserver 1.1.1.1\nnameserver 10.0.0.4\n", read("new.conf"));
}

TEST_F(TempDir, AppendNameservers) {
  struct Row {
    const char *file;
    size_t size;
    const char *list;
  } rows[] = {
      {"nameserver 1.1.1.1\nnameserver 8.8.8.8\n", 100, " 1.1.1.1  8.8.8.8 "},
      // comments, other keywords and extra words are not servers
      {"search lan\n#nameserver 9.9.9.9\nnameserver 9.9.9.9 x\nnameserver x\n", 100, ""},
      // a last line without line end keeps its whole address
      {"nameserver 1.1.1.1\nnameserver 8.8.8.8", 100, " 1.1.1.1  8.8.8.8 "},
      // a full list stops before an address that would be cut
      {"nameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 9.9.9.9\n", 20, " 1.1.1.1  8.8.8.8 "},
      {"", 100, ""},
  };
  for (const Row &r : rows) {
    std::string file = write("resolv", r.file);
    // The function adds to what the list already holds, so it has to start as a valid string. That
    // is also why a missing file leaves "kept" unchanged below.
    char list[100] = "";
    append_nameservers(file.c_str(), list, r.size);
    EXPECT_STREQ(r.list, list) << r.file;
  }
  char list[100] = "kept";
  append_nameservers(path("missing").c_str(), list, sizeof list);
  EXPECT_STREQ("kept", list);
}

TEST_F(TempDir, DnsRelayArgsFromResolverFile) {
  std::string file = write("resolv",
                           "nameserver 1.1.1.1\n"
                           "nameserver 8.8.8.8;reboot\n"   // not an address: left out
                           "nameserver 9.9.9.9 ;reboot\n"  // nor an address and more
                           "nameserver 8.8.4.4\n");
  char args[128];
  build_dns_relay_args(file.c_str(), args, sizeof args);
  // Servers taken from a resolver file have two blanks after -s and one behind the address, unlike
  // those from wan.conf.
  EXPECT_STREQ("--cache=off   -s  1.1.1.1  -s  8.8.4.4 ", args);

  // The head and the first server take 26 characters and the second would bring it to 39, so with
  // 30 bytes it is dropped whole. The call also replaces the earlier text instead of adding to it.
  build_dns_relay_args(file.c_str(), args, 30);  // room for one server only
  EXPECT_STREQ("--cache=off   -s  1.1.1.1 ", args);
}

TEST(Gateway, NullInterfaceGivesZeroAddress) {
  char gw[16] = "stale";
  // A null name is answered like an interface without a gateway, so the stale text is replaced and
  // the result is still 0.
  EXPECT_EQ(0, getIfGateway(nullptr, gw));
  EXPECT_STREQ("0.0.0.0", gw);
}

}  // namespace
