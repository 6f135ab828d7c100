// imgpack outside the sandbox: how the command is chosen by the name it is
// started under, and the byte layout of the images compcfg and compwebs write.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "tool_run.h"

namespace {

// Runs the built imgpack as a child process and checks its exit status and standard output, then
// the bytes and mode of the image it leaves. The command tests pass nothing but argv[0], so a
// command that is recognised stops at its own missing-argument or missing-file result, which shows
// which one was chosen. The packing tests first make an archive in a scratch directory and then
// name it on the command line.
const std::string kImgpack = IMGPACK_BIN;
const std::string kBinDir = TOOLS_BIN_DIR;

// The braces build the string from four chars, so zero bytes are kept: 0x003C0000 gives 00 3C 00
// 00.
std::string be32(uint32_t v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

class ImgpackPack : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/imgpack-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { devbox::run("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};

// Only the text after the last slash counts, without regard to case, and a unique prefix is
// enough: "upB" fits upboot but not uphw. An empty name is a prefix of all six commands, while
// "decompcfgx" is longer than the name it resembles and fits none.
TEST(ImgpackCommand, BaseNameChoosesCommand) {
  struct Case {
    const char *argv0;
    int status;
    const char *out;
  } cases[] = {
      {"decomp", 255, "Ambiguous command 'decomp'; possible commands: decompcfg decompwebs\n"},
      {"/usr/sbin/", 255,
       "Ambiguous command ''; possible commands: compcfg decompcfg compwebs decompwebs uphw "
       "upboot\n"},
      {"/sbin/UPH", 1, "Read file error!\n"},  // uphw, started without its file
      {"upB", 1, "Read file error!\n"},        // upboot
      {"decompcfgx", 255, "Unknown command 'decompcfgx'\n"},
      {"/sbin/imgpack", 255, "Unknown command 'imgpack'\n"},
      {"DecompW", 255, ""},  // decompwebs without arguments
      {"/sbin/c", 255, "Ambiguous command 'c'; possible commands: compcfg compwebs\n"},
  };
  for (const Case &c : cases) {
    ToolResult r = run_tool(kImgpack, {c.argv0});
    EXPECT_EQ(r.status, c.status) << c.argv0;
    EXPECT_EQ(r.out, c.out) << c.argv0;
  }
}

TEST(ImgpackCommand, BuildTreeHasOneLinkPerCommand) {
  struct Case {
    const char *name;
    int status;
    const char *out;
  } cases[] = {
      {"compcfg", 255, ""},
      {"decompcfg", 255, ""},
      {"compwebs", 255, ""},
      {"decompwebs", 255, ""},
      {"uphw", 1, "Read file error!\n"},
      {"upboot", 1, "Read file error!\n"},
  };
  for (const Case &c : cases) {
    std::string path = kBinDir + "/" + c.name;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and S_ISLNK could not be true.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << path;
    ToolResult r = run_tool(path, {path});
    EXPECT_EQ(r.status, c.status) << path;
    EXPECT_EQ(r.out, c.out) << path;
  }
}

// Archive, pad byte when the archive size is even, checksum byte that brings
// the payload's byte sum to zero; header fields big-endian.
TEST_F(ImgpackPack, HeaderPadAndChecksumForEvenAndOddArchives) {
  struct Case {
    const char *command;
    const char *magic;
    uint32_t address;
    int parity;
  } cases[] = {
      {"compcfg", "conf", 0x04200000, 0},
      {"compcfg", "conf", 0x04200000, 1},
      {"compwebs", "w6cg", 0x003C0000, 0},
      {"compwebs", "w6cg", 0x003C0000, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.parity ? " odd" : " even"));
    const std::string archive = dir_ + "/in.tar.gz", image = dir_ + "/out.img";
    // The predicate accepts only archive sizes of the parity this case needs.
    long size = make_config_archive(dir_, archive, 3000, [&](long s) { return s % 2 == c.parity; });
    ASSERT_GT(size, 0);
    ToolResult r = run_tool(kImgpack, {c.command, "gw", archive, image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    const uint32_t pad = c.parity == 0 ? 1 : 0;
    // The payload length comes out even either way: 3000 bytes take a pad and a checksum (3002),
    // 3001 bytes take the checksum alone (3002).
    const uint32_t length = (uint32_t)size + pad + 1;
    std::string bytes = devbox::read_file(image);
    // Fatal on mismatch, because the checks below index by this size.
    ASSERT_EQ(bytes.size(), 20 + length);
    EXPECT_EQ(bytes.substr(0, 20),
              std::string(c.magic) + be32(c.address) + be32(c.address) + be32(length) + be32(pad));
    EXPECT_EQ(bytes.substr(20, (size_t)size), devbox::read_file(archive));
    if (pad) {
      EXPECT_EQ(bytes[20 + size], '\0');
    }
    unsigned sum = 0;
    // The sum starts after the 20 header bytes. If archive and pad end in 0x34, the checksum byte
    // has to be 0xCC.
    for (size_t i = 20; i < bytes.size(); i++) sum += (unsigned char)bytes[i];
    EXPECT_EQ(sum % 256, 0u);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // Only the write bits of group and others are tested: 0644 passes, 0664 does not.
    EXPECT_EQ(st.st_mode & 0022, 0u) << "the image holds passwords: nobody else may change it";
  }
}

TEST_F(ImgpackPack, ArgumentAndFileErrors) {
  const std::string archive = dir_ + "/in.tar.gz", image = dir_ + "/out.img";
  // A valid archive, so each case fails for its own argument. Several failures still exit with 0,
  // which leaves the printed message as the only sign of them.
  ASSERT_GT(pack_config_dir(dir_, archive, 100), 0);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  } cases[] = {
      {{"compcfg"}, 255, ""},
      {{"compcfg", "gw"}, 255, ""},
      {{"compwebs", "x86", archive, image}, 0, "unknow platform!\n"},
      {{"compcfg", "gw", dir_ + "/missing", image}, 1, "Create file error!\n"},
      {{"compcfg", "gw", archive}, 0, "Create output file error (null)!\n"},
      {{"compwebs", "gw", archive, dir_ + "/no/such/dir"},
       0,
       "Create output file error " + dir_ + "/no/such/dir!\n"},
  };
  for (const Case &c : cases) {
    ToolResult r = run_tool(kImgpack, c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.size() << " " << c.argv.back();
    EXPECT_EQ(r.out, c.out);
  }
  // Checked once after the loop, since no case removes the image: one left by the bad platform or
  // the missing input would still be here.
  struct stat st;
  EXPECT_NE(stat(image.c_str(), &st), 0) << "no image from a failed pack";
}

}  // namespace
