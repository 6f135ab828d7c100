// Real gzip-compressed tar archives of a config/ directory, made by tar, in
// the sizes the image tests need (a given parity, or an exact size).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "devbox.h"

// Fills dir/config with a small configuration file and `noise` bytes that do
// not compress, packs it into archive and returns the archive's size.
inline long pack_config_dir(const std::string &dir, const std::string &archive, size_t noise) {
  devbox::run("rm -rf '" + dir + "/config' && mkdir -p '" + dir + "/config'");
  devbox::write_file(dir + "/config/wan.conf", "WAN1_TYPE=\"1\"\nWAN1_NAME=\"eth1\"\n");
  std::string blob(noise, '\0');
  unsigned x = 12345;
  for (char &c : blob) c = (char)((x = x * 1103515245u + 12345u) >> 16);
  devbox::write_file(dir + "/config/blob", blob);
  // Fixed times and owners: the same noise always gives the same archive.
  if (devbox::run("tar --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C '" + dir +
                  "' config | gzip -n >'" + archive + "'") != 0)
    return -1;
  struct stat st;
  return stat(archive.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Makes an archive whose size satisfies `wanted`, starting near `noise`
// bytes of noise; the archive's size, or -1 when none was found.
inline long make_config_archive(const std::string &dir, const std::string &archive, size_t noise,
                                const std::function<bool(long)> &wanted) {
  for (int tries = 0; tries < 200; tries++) {
    long size = pack_config_dir(dir, archive, noise);
    if (size < 0) return -1;
    if (wanted(size)) return size;
    noise += 1;
  }
  return -1;
}

// An archive of exactly `size` bytes: a smaller one followed by zero bytes,
// which gzip takes as padding after its stream (as on tape).
inline long make_config_archive_of_size(const std::string &dir, const std::string &archive,
                                        long size) {
  long base = pack_config_dir(dir, archive, 0);
  if (base < 0 || base > size) return -1;
  // Noise grows the archive by a little more than its own length.
  long got = pack_config_dir(dir, archive, (size_t)(size - base) * 3 / 4);
  if (got < 0 || got > size) return -1;
  std::ofstream(archive, std::ios::binary | std::ios::app)
      << std::string((size_t)(size - got), '\0');
  struct stat st;
  return stat(archive.c_str(), &st) == 0 ? (long)st.st_size : -1;
}
