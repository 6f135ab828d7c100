// `cmake --install` of the build tree into a staging root: every program,
// link, plug-in, module and the settings file at the device's own path with
// its mode, and a site's settings file left alone by a later install.
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "config_store.h"
#include "devbox.h"
#include "settings.h"

namespace {

const std::string kStage = STAGE_DIR;
const std::string kSettings = kStage + "/etc/gateway.conf";

// Installs the build tree under DESTDIR=kStage; the output for a failure message.
int install(std::string *output) {
  return devbox::run(
      "DESTDIR='" + kStage + "' '" GW_CMAKE_COMMAND "' --install '" GW_BINARY_DIR "'", output);
}

std::string extension_dir() {
  std::string dir;
  EXPECT_EQ(devbox::run("pkg-config --variable=xtlibdir xtables", &dir), 0);
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return dir;
}

struct Entry {
  std::string path;  // on the device
  bool link;         // a symbolic link to imgpack beside it
  mode_t mode;       // of a file
};

std::vector<Entry> device_layout() {
  std::vector<Entry> layout;
  for (const char *p :
       {"imgpack", "hex2env", "hexattn", "env2hex", "macprov", "netorchd", "apctld", "apquery"})
    layout.push_back({std::string("/sbin/") + p, false, 0755});
  for (const char *cmd : {"compcfg", "decompcfg", "compwebs", "decompwebs", "uphw", "upboot"})
    layout.push_back({std::string("/sbin/") + cmd, true, 0});
  layout.push_back({extension_dir() + "/libipt_PORTALREDIR.so", false, 0644});
  if (MODULE_BUILT)
    layout.push_back({"/lib/modules/" DEVICE_KERNEL_RELEASE
                      "/kernel/net/netfilter/xt_PORTALREDIR.ko",
                      false, 0644});
  layout.push_back({"/etc/gateway.conf", false, 0600});
  return layout;
}

std::string octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::set<std::string> *g_found;

// Everything but directories under the staging root, as device paths.
std::set<std::string> staged_paths() {
  std::set<std::string> found;
  g_found = &found;
  nftw(
      kStage.c_str(),
      [](const char *path, const struct stat *, int type, struct FTW *) {
        if (type != FTW_D) g_found->insert(std::string(path).substr(kStage.size()));
        return 0;
      },
      16, FTW_PHYS);
  return found;
}

class InstallLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(devbox::run("rm -rf '" + kStage + "'"), 0);
    std::string out;
    ASSERT_EQ(install(&out), 0) << out;
  }
};

TEST_F(InstallLayout, EveryPathWithItsMode) {
  std::set<std::string> expected;
  for (const Entry &e : device_layout()) {
    SCOPED_TRACE(e.path);
    expected.insert(e.path);
    const std::string staged = kStage + e.path;
    struct stat st;
    ASSERT_EQ(lstat(staged.c_str(), &st), 0);
    if (e.link) {
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      char target[64] = "";
      ASSERT_GT(readlink(staged.c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "imgpack");
      // It resolves, beside it, to the program.
      ASSERT_EQ(stat(staged.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111));
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(octal(st.st_mode), octal(e.mode));
      EXPECT_GT(st.st_size, 0);
    }
  }
  // Nothing else lands anywhere.
  EXPECT_EQ(staged_paths(), expected);
}

// The fresh settings file reads back, through the configuration-store reader,
// as every compiled default and nothing more.
TEST_F(InstallLayout, SettingsFileHoldsTheCompiledDefaults) {
  static ConfigEntry entries[CONFIG_ENTRIES_MAX];
  int count = read_config_file('=', kSettings.c_str(), entries, CONFIG_ENTRIES_MAX);
  size_t defaults_count = 0;
  const SettingDefault *defaults = setting_defaults(&defaults_count);
  EXPECT_EQ(count, static_cast<int>(defaults_count));
  for (size_t i = 0; i < defaults_count; i++) {
    char value[512] = "";
    // A secret's value is compared, never shown.
    ASSERT_NE(get_config_value(defaults[i].key, value, sizeof value, entries, count), nullptr)
        << defaults[i].key;
    EXPECT_TRUE(std::string(value) == defaults[i].value) << defaults[i].key;
  }
  free_config_entries(entries, count);
}

// A site's file, or a link the site put in its place (even one whose target
// is missing), survives an install byte for byte with its mode.
TEST_F(InstallLayout, LaterInstallKeepsTheSiteSettings) {
  const std::string site_text = "DB_PASSWORD=\"site-secret\"\nSNMP_TIMEOUT_MS=\"4000\"\n";
  ASSERT_TRUE(devbox::write_file(kSettings, site_text, 0600));
  std::string out;
  ASSERT_EQ(install(&out), 0) << out;
  EXPECT_EQ(devbox::read_file(kSettings), site_text);
  struct stat st;
  ASSERT_EQ(lstat(kSettings.c_str(), &st), 0);
  EXPECT_EQ(octal(st.st_mode), "0600");

  ASSERT_EQ(unlink(kSettings.c_str()), 0);
  ASSERT_EQ(symlink("../var/gateway.conf", kSettings.c_str()), 0);
  ASSERT_EQ(install(&out), 0) << out;
  char target[64] = "";
  EXPECT_GT(readlink(kSettings.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../var/gateway.conf");
  EXPECT_NE(access((kStage + "/var/gateway.conf").c_str(), F_OK), 0);
}

}  // namespace
