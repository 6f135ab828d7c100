// imgpack inside the device sandbox: unpacking images with the real tar and
// gzip (as the boot sequence does from /dev/mtdblock4), the statuses the boot
// sequence decides on, and the raw writes into the /dev/mtd regions.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "archive_fixture.h"
#include "tool_run.h"

namespace {

const std::string kImgpack = IMGPACK_BIN;
const std::string kWork = "/var/imgtest";

std::string be32(uint32_t v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ImgpackFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_EQ(devbox::run("rm -rf " + kWork + " && mkdir -p " + kWork + "/src"), 0);
  }
  void TearDown() override { devbox::run("rm -rf " + kWork); }

  // A fresh image of a real archive; the archive is kept as src.tar.gz.
  std::string make_image(const char *command, int parity = 0, size_t noise = 3000) {
    const std::string archive = kWork + "/src.tar.gz", image = kWork + "/" + command + ".img";
    long size = make_config_archive(kWork + "/src", archive, noise,
                                    [&](long s) { return s % 2 == parity; });
    EXPECT_GT(size, 0);
    ToolResult r = run_tool(kImgpack, {command, "gw", archive, image});
    EXPECT_EQ(r.status, 0) << r.out;
    return image;
  }

  // The unpacked config/ holds what was packed.
  void expect_unpacked(const std::string &target) {
    for (const char *name : {"/config/wan.conf", "/config/blob"})
      EXPECT_EQ(devbox::read_file(target + name), devbox::read_file(kWork + "/src" + name)) << name;
    EXPECT_FALSE(devbox::read_file(target + "/config/blob").empty());
  }
};

TEST_F(ImgpackFlash, PackThenUnpackEvenAndOddArchives) {
  struct Case {
    const char *pack;
    const char *unpack;
    int parity;
    const char *out;
  } cases[] = {
      {"compcfg", "decompcfg", 0, ""},
      {"compcfg", "decompcfg", 1, ""},
      {"compwebs", "decompwebs", 0, "header.signature=w6cg\n"},
      {"compwebs", "decompwebs", 1, "header.signature=w6cg\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.unpack) + (c.parity ? " odd" : " even"));
    std::string image = make_image(c.pack, c.parity);
    std::string target = kWork + "/out" + std::to_string(n++);
    ASSERT_EQ(devbox::run("mkdir " + target), 0);
    ToolResult r = run_tool(kImgpack, {c.unpack, target, image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    expect_unpacked(target);
    EXPECT_FALSE(exists("/tmp/flashconf.tar.gz"));
    EXPECT_FALSE(exists("/tmp/flashwebs.tar.gz"));
  }
}

// The boot sequence: the stored image lies at the start of the partition,
// followed by whatever the partition held before.
TEST_F(ImgpackFlash, BootUnpacksThePartitionIntoVar) {
  std::string image = make_image("compcfg");
  ASSERT_EQ(devbox::run("tr '\\0' '\\377' </dev/mtdblock4 >" + kWork + "/ff && cat " + kWork +
                        "/ff >/dev/mtdblock4 && dd if=" + image +
                        " of=/dev/mtdblock4 conv=notrunc status=none"),
            0);
  ToolResult r = run_tool(kImgpack, {"/sbin/decompcfg", "/var/", "/dev/mtdblock4"});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_unpacked("/var");
}

// 255 makes the boot sequence replace the stored image with the factory one:
// only for images that are bad.
TEST_F(ImgpackFlash, BadConfigImagesEndWith255) {
  std::string good = devbox::read_file(make_image("compcfg", 0, 3000));
  const uint32_t length = (uint32_t)good.size() - 20;
  auto with_header = [&](const std::string &magic, uint32_t len, uint32_t pad) {
    return magic + good.substr(4, 8) + be32(len) + be32(pad) + good.substr(20);
  };
  // A damaged archive behind a correct header and checksum.
  std::string damaged_archive = devbox::read_file(kWork + "/src.tar.gz");
  damaged_archive[damaged_archive.size() / 2] ^= 0x55;
  devbox::write_file(kWork + "/damaged.tar.gz", damaged_archive);
  ASSERT_EQ(run_tool(kImgpack, {"compcfg", "gw", kWork + "/damaged.tar.gz", kWork + "/damaged.img"})
                .status,
            0);
  const std::string long_target(65, 'd');

  struct Case {
    const char *what;
    std::string image;  // written to img; empty: the file is missing
    std::string target;
    std::string out;
  } cases[] = {
      {"length 1023", with_header("conf", 1023, 1), kWork, "Invalid config image(len=1023)!\n"},
      {"web-page magic", with_header("w6cg", length, 1), kWork,
       "Invalid config image! Expect conf\n"},
      {"length beyond the image", with_header("conf", length + 2, 1), kWork,
       "read " + kWork + "/img error, at flash_read:29\nRead config image failed!\n"},
      {"pad count beyond the payload", with_header("conf", length, length), kWork,
       "config image invalid!\n"},
      {"short header", good.substr(0, 10), kWork,
       "read " + kWork + "/img error, at flash_read:29\nRead config header failed!\n"},
      {"missing image", "", kWork,
       "open " + kWork + "/img failuer, at flash_read:21\nRead config header failed!\n"},
      {"damaged archive", devbox::read_file(kWork + "/damaged.img"), kWork, ""},
      {"target directory too long", good, "/var/" + long_target,
       "Target directory too long /var/" + long_target + "!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    devbox::run("rm -rf " + kWork + "/img " + kWork + "/config");
    if (!c.image.empty()) devbox::write_file(kWork + "/img", c.image);
    ToolResult r = run_tool(kImgpack, {"decompcfg", c.target, kWork + "/img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(exists("/tmp/flashconf.tar.gz"));
  }
  // The same damaged archive as a web-page image: reported by tar only.
  devbox::write_file(kWork + "/damaged.tar.gz", damaged_archive);
  ASSERT_EQ(
      run_tool(kImgpack, {"compwebs", "gw", kWork + "/damaged.tar.gz", kWork + "/dw.img"}).status,
      0);
  ToolResult r = run_tool(kImgpack, {"decompwebs", kWork, kWork + "/dw.img"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "header.signature=w6cg\n");
}

TEST_F(ImgpackFlash, LengthOf1024IsAccepted) {
  // S = 1022 (even): one pad byte and the checksum make L = 1024.
  ASSERT_EQ(make_config_archive_of_size(kWork + "/src", kWork + "/src.tar.gz", 1022), 1022);
  ASSERT_EQ(run_tool(kImgpack, {"compcfg", "gw", kWork + "/src.tar.gz", kWork + "/img"}).status, 0);
  ASSERT_EQ(devbox::read_file(kWork + "/img").substr(12, 4), be32(1024));
  ToolResult r = run_tool(kImgpack, {"decompcfg", kWork, kWork + "/img"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_unpacked(kWork);
}

// A wrong checksum: the configuration is still unpacked (with a warning),
// a web page is not.
TEST_F(ImgpackFlash, ChecksumError) {
  struct Case {
    const char *pack;
    const char *unpack;
    const char *out;
    bool unpacked;
  } cases[] = {
      {"compcfg", "decompcfg", "config image invalid!\n", true},
      {"compwebs", "decompwebs", "header.signature=w6cg\nwebpage image invalid!\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.unpack);
    std::string image = devbox::read_file(make_image(c.pack, 1));
    image.back() ^= 0x01;  // the checksum byte
    devbox::write_file(kWork + "/img", image);
    devbox::run("rm -rf " + kWork + "/config");
    ToolResult r = run_tool(kImgpack, {c.unpack, kWork, kWork + "/img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    if (c.unpacked)
      expect_unpacked(kWork);
    else
      EXPECT_FALSE(exists(kWork + "/config"));
  }
}

// Images are opened for reading and writing, as on the device, so one on a
// read-only mount cannot be read.
TEST_F(ImgpackFlash, ImageOnReadOnlyMount) {
  std::string image = make_image("compcfg");
  const std::string ro = kWork + "/ro";
  ASSERT_EQ(devbox::run("mkdir " + ro + " && mount -t tmpfs -o size=1m imgtest-ro " + ro +
                        " && cp " + image + " " + ro + "/conf.img && mount -o remount,ro " + ro),
            0);
  ToolResult r = run_tool(kImgpack, {"decompcfg", kWork, ro + "/conf.img"});
  devbox::run("umount " + ro);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "open " + ro + "/conf.img failuer, at flash_read:21\nRead config header failed!\n");
}

// A full /tmp is the device's problem, not the image's: a status other than
// 255 keeps the boot sequence from throwing the stored configuration away.
TEST_F(ImgpackFlash, FullTmpIsNotABadImage) {
  std::string image = make_image("compcfg", 0, 40000);
  // The build tree itself may lie under /tmp: run a copy from outside it.
  const std::string tool = "/usr/local/bin/imgpack-fulltmp";
  ASSERT_EQ(devbox::run("cp " + kImgpack + " " + tool), 0);
  ASSERT_EQ(devbox::run("mount -t tmpfs -o size=16k imgtest-tmp /tmp"), 0);
  ToolResult r = run_tool(tool, {"decompcfg", kWork, image});
  bool left = exists("/tmp/flashconf.tar.gz");
  devbox::run("umount /tmp");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "write file error /tmp/flashconf.tar.gz!\n");
  EXPECT_FALSE(left);
}

// The two kinds of image meet the same faults each in its own way. The boot
// sequence replaces a configuration image that ends with 255 and keeps one
// that ends with 2 (the device's fault); a web-page image ends with 0 for
// anything found once its magic matched, but for a lack of memory.
TEST_F(ImgpackFlash, EachKindAnswersTheSameFaultItsOwnWay) {
  struct Kind {
    const char *pack;
    const char *unpack;
    const char *other_magic;
    const char *temp_archive;
    std::string good;   // an image of a 40 KiB archive
    std::string small;  // an image of a few hundred bytes
  } kinds[] = {
      {"compcfg", "decompcfg", "w6cg", "/tmp/flashconf.tar.gz", "", ""},
      {"compwebs", "decompwebs", "conf", "/tmp/flashwebs.tar.gz", "", ""},
  };
  for (Kind &k : kinds) {
    k.good = devbox::read_file(make_image(k.pack, 0, 40000));
    ASSERT_GT(pack_config_dir(kWork + "/src", kWork + "/small.tar.gz", 100), 0);
    ASSERT_EQ(
        run_tool(kImgpack, {k.pack, "gw", kWork + "/small.tar.gz", kWork + "/small.img"}).status,
        0);
    k.small = devbox::read_file(kWork + "/small.img");
  }
  auto with_header = [](const std::string &image, uint32_t length, uint32_t pad) {
    return image.substr(0, 12) + be32(length) + be32(pad) + image.substr(20);
  };
  auto payload_length = [](const std::string &image) { return (uint32_t)image.size() - 20; };
  const uint32_t no_memory = 96 << 20;
  ToolLimits device;
  device.address_space = 64 << 20;
  const std::string img = kWork + "/img", target = kWork + "/t";
  const std::string short_read = "read " + img + " error, at flash_read:29\n";
  const std::string signature = "header.signature=w6cg\n";

  struct Outcome {
    int status;
    std::string out;
    bool lands;  // the archive's files are unpacked
  };
  struct Case {
    const char *what;
    std::function<std::string(const Kind &)> image;
    off_t grow_to;  // the image file is extended with zero bytes to this size; 0: as is
    ToolLimits limits;
    bool small_tmp;  // /tmp is a 16 KiB file system
    Outcome config, webpage;
  } cases[] = {
      {"an image shorter than 1024 bytes",
       [](const Kind &k) { return k.small; },
       0,
       {},
       false,
       {255, "Invalid config image(len=" + std::to_string(payload_length(kinds[0].small)) + ")!\n",
        false},
       {0, signature, true}},
      {"the other kind's magic",
       [](const Kind &k) { return k.other_magic + k.good.substr(4); },
       0,
       {},
       false,
       {255, "Invalid config image! Expect conf\n", false},
       {255, "header.signature=conf\nInvalid webpage image! Expect w6cg\n", false}},
      {"a short header",
       [](const Kind &k) { return k.good.substr(0, 10); },
       0,
       {},
       false,
       {255, short_read + "Read config header failed!\n", false},
       {255, short_read + "Read webpage header failed!\n", false}},
      {"a pad count beyond the payload",
       [&](const Kind &k) {
         return with_header(k.good, payload_length(k.good), payload_length(k.good));
       },
       0,
       {},
       false,
       {255, "config image invalid!\n", false},
       {0, signature + "webpage image invalid!\n", false}},
      {"a length beyond the image",
       [&](const Kind &k) { return with_header(k.good, payload_length(k.good) + 2, 1); },
       0,
       {},
       false,
       {255, short_read + "Read config image failed!\n", false},
       {0, signature + short_read + "Read webpage image failed!\n", false}},
      {"no memory for the payload",
       [&](const Kind &k) { return with_header(k.good, no_memory, 1); },
       20 + (off_t)no_memory,
       device,
       false,
       {2, "Allocate buffer failed 100663296!, err at decompcfg_main:316\n", false},
       {255, signature + "Allocate buffer failed 100663296!, err at decompwebs_main:226\n", false}},
      {"a full /tmp",
       [](const Kind &k) { return k.good; },
       0,
       {},
       true,
       {2, "write file error /tmp/flashconf.tar.gz!\n", false},
       {0, signature + "write file error /tmp/flashwebs.tar.gz!\n", false}},
  };
  // The build tree itself may lie under /tmp: a copy from outside it runs.
  const std::string tool = "/usr/local/bin/imgpack-kinds";
  ASSERT_EQ(devbox::run("cp " + kImgpack + " " + tool), 0);
  for (const Case &c : cases) {
    for (const Kind &k : kinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + k.unpack);
      const Outcome &want = &k == &kinds[0] ? c.config : c.webpage;
      ASSERT_EQ(devbox::run("rm -rf " + img + " " + target + " && mkdir " + target), 0);
      devbox::write_file(img, c.image(k));
      if (c.grow_to) {
        ASSERT_EQ(truncate(img.c_str(), c.grow_to), 0);
      }
      if (c.small_tmp) {
        ASSERT_EQ(devbox::run("mount -t tmpfs -o size=16k imgtest-tmp /tmp"), 0);
      }
      ToolResult r = run_tool(tool, {k.unpack, target, img}, c.limits);
      const bool left = exists(k.temp_archive);
      if (c.small_tmp) devbox::run("umount /tmp");
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.out, want.out);
      EXPECT_EQ(exists(target + "/config/wan.conf"), want.lands);
      EXPECT_FALSE(left);
    }
  }
}

// The temporary archive has a fixed name in a shared directory: a link
// planted there is replaced, never written through.
TEST_F(ImgpackFlash, PlantedLinkAtTheTemporaryArchiveIsNotFollowed) {
  std::string image = make_image("compcfg");
  devbox::write_file(kWork + "/victim", "keep me\n");
  ASSERT_EQ(symlink((kWork + "/victim").c_str(), "/tmp/flashconf.tar.gz"), 0);
  ToolResult r = run_tool(kImgpack, {"decompcfg", kWork, image});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(devbox::read_file(kWork + "/victim"), "keep me\n");
  expect_unpacked(kWork);
}

// Archives made to hurt the device that unpacks them as root. Each image's
// archive is packed by the real tar from a staging tree that a few shell
// lines make, with a foreign owner on every member; "outside" stands for
// what lies beyond the target (/etc, /run) and must never change.
TEST_F(ImgpackFlash, HostileArchivesChangeNothingOutsideTheTarget) {
  const std::string stage = kWork + "/stage", target = kWork + "/t", outside = kWork + "/outside";
  struct Image {
    // Shell lines run in the staging directory, which holds config/wan.conf and
    // config/blob (noise: a configuration image is at least 1024 bytes).
    std::string members;
    std::string packed;  // tar options and names of what is packed
    int status;
    std::string out;
  };
  struct Case {
    const char *what;
    std::string target_setup;         // shell lines run in the empty target first
    std::vector<Image> images;        // unpacked in this order
    std::vector<std::string> absent;  // paths in the target that must not exist
    bool files_land;                  // every other file of the last image lands byte for byte
  };
  const Image absolute_name = {"echo pwned >victim",
                               "-P --transform 's,^victim$," + outside + "/victim,' config victim",
                               255, "Invalid member name " + outside + "/victim!\n"};
  const Case cases[] = {
      {"device node and fifo",
       "",
       {{"mknod config/mem c 1 1 && chmod 666 config/mem && mkfifo config/fifo", "config", 0,
         "skip config/fifo: not a regular file or directory\n"
         "skip config/mem: not a regular file or directory\n"}},
       {"config/mem", "config/fifo"},
       true},
      {"setuid, setgid, sticky and world-writable modes",
       "",
       {{"chmod 6777 config/wan.conf && mkdir -m 1777 config/shared && echo s >config/shared/f && "
         "chmod 4666 config/shared/f",
         "config", 0, ""}},
       {},
       true},
      {"link members",
       "",
       {{"ln -s /etc/shadow config/lan.conf && ln -s /dev/zero config/dmz.conf && "
         "ln config/wan.conf config/wan.hard",
         "config", 0,
         "skip config/dmz.conf: not a regular file or directory\n"
         "skip config/lan.conf: not a regular file or directory\n"
         "skip config/wan.hard: not a regular file or directory\n"}},
       {"config/lan.conf", "config/dmz.conf", "config/wan.hard"},
       true},
      {"a link planted by one image, then written through by the next",
       "",
       {{"ln -s " + outside + " etclink", "config etclink", 0,
         "skip etclink: not a regular file or directory\n"},
        {"mkdir etclink && echo pwned >etclink/victim", "config etclink", 0, ""}},
       {},
       true},
      {"a link the target already has (/var/run -> /run)",
       "ln -s " + outside + " run",
       {{"mkdir run && echo pwned >run/victim", "config run", 0,
         "skip run/victim: run in the target is not a directory\n"}},
       {},
       false},
      {"a link the target already has in a file's place",
       "mkdir config && ln -s " + outside + "/victim config/dmz.conf",
       {{"echo 'DMZ_ENABLED=\"0\"' >config/dmz.conf", "config", 0, ""}},
       {},
       true},
      {"a '..' component",
       "",
       {{"echo pwned >victim", "-P config config/../victim", 255,
         "Invalid member name config/../victim!\n"}},
       {"config"},
       false},
      {"an absolute name", "", {absolute_name}, {"config"}, false},
      {"the stored hw.conf link",
       "",
       {{"echo 'LAN_IP=\"192.168.1.1\"' >config/lan.conf && ln -s /var/hw.conf config/hw.conf",
         "config", 0, "skip config/hw.conf: not a regular file or directory\n"}},
       {"config/hw.conf"},
       true},
  };
  auto pack = [&](const Image &image) {
    return devbox::run("rm -rf " + stage + " && mkdir -p " + stage + "/config && cd " + stage +
                       " && echo 'WAN1_TYPE=\"1\"' >config/wan.conf && head -c 1500 /dev/urandom "
                       ">config/blob && " +
                       image.members +
                       " && tar --sort=name --owner=1234 --group=1234 --numeric-owner -cf - " +
                       image.packed + " 2>/dev/null | gzip -n >" + kWork + "/h.tar.gz");
  };
  auto snapshot = [&] {
    std::string listing;
    devbox::run(
        "cd " + outside +
            " && find . -printf '%p %y %m %U %s\\n' | sort && find . -type f -exec cat {} +",
        &listing);
    return listing;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(devbox::run("rm -rf " + target + " " + outside + " && mkdir -p " + target + " " +
                          outside + " && echo 'keep me' >" + outside + "/victim"),
              0);
    if (!c.target_setup.empty()) {
      ASSERT_EQ(devbox::run("cd " + target + " && " + c.target_setup), 0);
    }
    const std::string before = snapshot();
    for (const Image &image : c.images) {
      ASSERT_EQ(pack(image), 0);
      ASSERT_EQ(run_tool(kImgpack, {"compcfg", "gw", kWork + "/h.tar.gz", kWork + "/h.img"}).status,
                0);
      ToolResult r = run_tool(kImgpack, {"decompcfg", target, kWork + "/h.img"});
      EXPECT_EQ(r.status, image.status);
      EXPECT_EQ(r.out, image.out);
    }
    EXPECT_EQ(snapshot(), before);
    for (const std::string &path : c.absent) {
      struct stat st;
      EXPECT_NE(lstat((target + "/" + path).c_str(), &st), 0) << path;
    }
    // What landed is root's, without special bits or write for group and
    // others; no private directory is left behind.
    std::string odd;
    devbox::run("cd " + target +
                    " && find . -mindepth 1 ! -type l \\( ! -uid 0 -o ! -gid 0 -o -perm /7022 \\)"
                    " -printf '%p %m %U\\n'; ls -A | grep unpack",
                &odd);
    EXPECT_EQ(odd, "");
    if (c.files_land) {
      std::string files;
      devbox::run("cd " + stage + " && find . -type f | cut -c3-", &files);
      std::istringstream lines(files);
      for (std::string f; std::getline(lines, f);) {
        if (std::find(c.absent.begin(), c.absent.end(), f) != c.absent.end()) continue;
        EXPECT_EQ(devbox::read_file(target + "/" + f), devbox::read_file(stage + "/" + f)) << f;
      }
    }
  }
  // A web-page image is refused in the same way.
  devbox::run("rm -rf " + target + " && mkdir " + target);
  ASSERT_EQ(pack(absolute_name), 0);
  ASSERT_EQ(run_tool(kImgpack, {"compwebs", "gw", kWork + "/h.tar.gz", kWork + "/w.img"}).status,
            0);
  ToolResult r = run_tool(kImgpack, {"decompwebs", target, kWork + "/w.img"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "header.signature=w6cg\n" + absolute_name.out);
  std::string left;
  devbox::run("ls -A " + target, &left);
  EXPECT_EQ(left, "");
}

// One pax record "LENGTH key=value\n" (LENGTH counts the whole record).
std::string pax_record(const std::string &key, const std::string &value) {
  size_t rest = key.size() + value.size() + 3, length = rest + 1;
  while (std::to_string(length).size() + rest != length) length++;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Every entry of a directory tree with its kind and size, and the text of
// its files: equal listings mean nothing in it changed.
std::string tree_listing(const std::string &dir) {
  std::string listing;
  devbox::run("cd " + dir +
                  " && find . -printf '%p %y %s %l\\n' | sort && find . -type f | sort |"
                  " xargs -r cat",
              &listing);
  return listing;
}

// Where two listings part, in a few characters (a deep tree's lines are long).
std::string first_difference(const std::string &a, const std::string &b) {
  std::istringstream la(a), lb(b);
  std::string x, y;
  for (int line = 1;; line++) {
    bool more_a = (bool)std::getline(la, x), more_b = (bool)std::getline(lb, y);
    if (!more_a && !more_b) return "";
    if (x != y || more_a != more_b)
      return "line " + std::to_string(line) + ": \"" + x.substr(0, 120) + "\" / \"" +
             y.substr(0, 120) + "\"";
  }
}

// Long names and pax headers are held while the member after them is
// judged. Only the latest of each kind counts (for tar too), and a member
// that carries more than a few is a damaged image: refused, nothing
// unpacked, within a device's 64 MiB of memory whatever the archive repeats.
TEST_F(ImgpackFlash, ExtensionHeadersBeforeAMemberStayBounded) {
  const std::string target = kWork + "/t";
  const std::string data = "WAN1_TYPE=\"2\"\n";
  auto long_name = [](const std::string &name, size_t size = 512) {
    std::string text = name;
    text.resize(size, '\0');
    return tar_member("././@LongLink", 'L', text);
  };
  auto pax = [](const std::string &records) { return tar_member("PaxHeaders/x", 'x', records); };
  const std::string big_name = long_name("config/wan.conf", 64 * 1024);
  const std::string big_pax = pax(pax_record("comment", std::string(64 * 1024 - 16, 'c')));
  const std::string too_many = "More than 8 extension headers before one member!\n";
  struct Case {
    const char *what;
    const char *command;
    std::vector<std::pair<std::string, int>> headers;  // each repeated so often
    const char *member;                                // the member's own name
    int status;
    std::string out;
    bool lands;  // the member lands as config/wan.conf; else the target stays empty
  } cases[] = {
      {"1200 long names of 64 KiB",
       "decompcfg",
       {{big_name, 1200}},
       "config/x",
       255,
       too_many,
       false},
      {"1200 pax headers of 64 KiB",
       "decompcfg",
       {{big_pax, 1200}},
       "config/wan.conf",
       255,
       too_many,
       false},
      {"1200 long names in a web-page image",
       "decompwebs",
       {{big_name, 1200}},
       "config/x",
       0,
       "header.signature=w6cg\n" + too_many,
       false},
      {"9 headers", "decompcfg", {{big_name, 5}, {big_pax, 4}}, "config/x", 255, too_many, false},
      {"8 headers, as many as a member may carry",
       "decompcfg",
       {{big_name, 4}, {big_pax, 4}},
       "config/x",
       0,
       "",
       true},
      {"the latest long name is the member's name",
       "decompcfg",
       {{long_name("config/old.conf"), 1}, {long_name("config/wan.conf"), 1}},
       "config/x",
       0,
       "",
       true},
      {"an earlier long name that leaves the target is not used",
       "decompcfg",
       {{long_name("../victim"), 1}, {long_name("config/wan.conf"), 1}},
       "config/x",
       0,
       "",
       true},
      {"the latest long name leaves the target",
       "decompcfg",
       {{long_name("config/wan.conf"), 1}, {long_name("../victim"), 1}},
       "config/x",
       255,
       "Invalid member name ../victim!\n",
       false},
      {"a later pax header replaces an earlier one's path",
       "decompcfg",
       {{pax(pax_record("path", "config/old.conf")), 1}, {pax(pax_record("comment", "c")), 1}},
       "config/wan.conf",
       0,
       "",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(devbox::run("rm -rf " + target + " && mkdir " + target), 0);
    ASSERT_TRUE(write_gzip_archive(kWork + "/m.tar.gz", [&](FILE *out) {
      std::string dir = tar_member("config/", '5', "");
      fwrite(dir.data(), 1, dir.size(), out);
      for (const auto &h : c.headers)
        for (int i = 0; i < h.second; i++) fwrite(h.first.data(), 1, h.first.size(), out);
      std::string member = tar_member(c.member, '0', data);
      fwrite(member.data(), 1, member.size(), out);
    }));
    const char *pack = strcmp(c.command, "decompcfg") == 0 ? "compcfg" : "compwebs";
    ASSERT_EQ(run_tool(kImgpack, {pack, "gw", kWork + "/m.tar.gz", kWork + "/m.img"}).status, 0);
    ToolLimits device;
    device.address_space = 64 << 20;
    ToolResult r = run_tool(kImgpack, {c.command, target, kWork + "/m.img"}, device);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string tree;
    devbox::run("cd " + target + " && find . -mindepth 1 | sort", &tree);
    EXPECT_EQ(tree, c.lands ? "./config\n./config/wan.conf\n" : "");
    if (c.lands) {
      EXPECT_EQ(devbox::read_file(target + "/config/wan.conf"), data);
    }
    EXPECT_FALSE(exists(kWork + "/victim"));
  }
}

// A tree deeper than the device's own images ever are is a damaged image,
// refused before anything of it is applied; the trees up to that depth are
// walked, moved, named and removed with a few descriptors, not some per level.
TEST_F(ImgpackFlash, DeepTreesAreRefusedWholeAndWalkedWithAFewDescriptors) {
  const std::string stage = kWork + "/stage", target = kWork + "/t", outside = kWork + "/outside";
  auto deep = [](int levels, const char *leaf = "leaf") {
    std::string path;
    for (int i = 1; i < levels; i++) path += "d/";
    return path + leaf;
  };
  const std::string too_deep =
      "Member " + deep(1000).substr(0, 60) + "... nested deeper than 64 levels!\n";
  const std::string stored = "mkdir config && echo 'WAN1_TYPE=\"0\"' >config/wan.conf";
  struct Case {
    const char *what;
    const char *command;
    int levels;            // of the deep member, packed after config/
    std::string after;     // tar options and names packed after it
    std::string existing;  // shell lines run in the target first
    rlim_t descriptors;
    int status;
    std::string out;
    std::vector<std::string> lands;  // files that land byte for byte; none: nothing changes
  } cases[] = {
      {"1000 levels", "decompcfg", 1000, "", stored, 1024, 255, too_deep, {}},
      {"1000 levels in a web-page image",
       "decompwebs",
       1000,
       "",
       stored,
       1024,
       0,
       "header.signature=w6cg\n" + too_deep,
       {}},
      {"65 levels", "decompcfg", 65, "", stored, 1024, 255, too_deep, {}},
      {"64 levels", "decompcfg", 64, "", stored, 1024, 0, "", {"config/wan.conf", deep(64)}},
      {"64 levels the target has already, under 32 descriptors",
       "decompcfg",
       64,
       "",
       stored + " && mkdir -p " + deep(64, ""),
       32,
       0,
       "",
       {"config/wan.conf", deep(64)}},
      {"64 levels where the target has a link, under 32 descriptors",
       "decompcfg",
       64,
       "",
       stored + " && ln -s " + outside + " d",
       32,
       0,
       "skip " + deep(64) + ": d in the target is not a directory\n",
       {"config/wan.conf"}},
      {"64 levels, then a name that leaves the target, under 32 descriptors",
       "decompcfg",
       64,
       "-P --transform 's,^victim$," + outside + "/victim,' victim",
       stored,
       32,
       255,
       "Invalid member name " + outside + "/victim!\n",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string member = deep(c.levels);
    ASSERT_EQ(
        devbox::run("rm -rf " + stage + " " + target + " " + outside + " && mkdir -p " + stage +
                    "/config " + target + " " + outside + " && cd " + stage +
                    " && echo 'WAN1_TYPE=\"1\"' >config/wan.conf && head -c 1500 "
                    "/dev/urandom >config/blob && echo pwned >victim && mkdir -p " +
                    deep(c.levels, "") + " && echo deep >" + member + " && tar -cf - config " +
                    member + " " + c.after + " 2>/dev/null | gzip -n >" + kWork + "/d.tar.gz"),
        0);
    ASSERT_EQ(devbox::run("cd " + target + " && " + c.existing), 0);
    const char *pack = strcmp(c.command, "decompcfg") == 0 ? "compcfg" : "compwebs";
    ASSERT_EQ(run_tool(kImgpack, {pack, "gw", kWork + "/d.tar.gz", kWork + "/d.img"}).status, 0);
    const std::string before = tree_listing(target), outside_before = tree_listing(outside);

    ToolLimits device;
    device.descriptors = c.descriptors;
    ToolResult r = run_tool(kImgpack, {c.command, target, kWork + "/d.img"}, device);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(first_difference(tree_listing(outside), outside_before), "");
    if (c.lands.empty()) {
      EXPECT_EQ(first_difference(tree_listing(target), before), "");
    }
    for (const std::string &f : c.lands)
      EXPECT_EQ(devbox::read_file(target + "/" + f), devbox::read_file(stage + "/" + f)) << f;
    // The private directory never stays behind.
    std::string left;
    devbox::run("ls -A " + target + " | grep unpack", &left);
    EXPECT_EQ(left, "");
  }
}

TEST_F(ImgpackFlash, RawImagesLandInTheirRegionOnly) {
  struct Case {
    const char *command;
    size_t size;
    long offset;  // -1: nothing is written
    const char *out;
  } cases[] = {
      {"uphw", 8192, 24576, ""},
      {"upboot", 24576, 0, ""},
      {"uphw", 100, 24576, ""},
      {"uphw", 8193, -1, "hw img big than 8192 Bytes!\n"},
      {"upboot", 24577, -1, "hw img big than 24576 Bytes!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.size));
    // Flash that is neither all zeros nor all ones, so every stray byte shows.
    std::string flash(65536, '\0');
    for (size_t i = 0; i < flash.size(); i++) flash[i] = (char)(i * 7 + 3);
    devbox::write_file("/dev/mtd", flash);
    std::string img(c.size, '\0');
    for (size_t i = 0; i < img.size(); i++) img[i] = (char)(0xA5 ^ (i * 13));
    devbox::write_file(kWork + "/raw.img", img);

    ToolResult r = run_tool(kImgpack, {c.command, kWork + "/raw.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    std::string expected = flash;
    if (c.offset >= 0) expected.replace((size_t)c.offset, c.size, img);
    std::string got = devbox::read_file("/dev/mtd");
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "flash differs from the expected bytes";
  }
}

TEST_F(ImgpackFlash, RawWriteWithoutFlashDevice) {
  devbox::write_file(kWork + "/raw.img", std::string(64, 'x'));
  ASSERT_EQ(rename("/dev/mtd", "/dev/mtd.away"), 0);
  ToolResult r = run_tool(kImgpack, {"uphw", kWork + "/raw.img"});
  ASSERT_EQ(rename("/dev/mtd.away", "/dev/mtd"), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "write flash /dev/mtd error!\n");
}

}  // namespace
