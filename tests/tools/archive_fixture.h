// Real gzip-compressed tar archives of a config/ directory, made by tar, in
// the sizes the image tests need (a given parity, or an exact size); and
// tar blocks written one by one, for archives no tar would make.
#pragma once

#include <stdio.h>
#include <string.h>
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

// One tar header block with its checksum: a member of the given type ('0'
// file, '5' directory; 'L' and 'K' are long names and 'x' pax headers for
// the member after them) followed by its data.
inline std::string tar_member(const std::string &name, char type, const std::string &data) {
  std::string h(512, '\0');
  memcpy(&h[0], name.data(), name.size() < 100 ? name.size() : 100);
  snprintf(&h[100], 8, "%07o", type == '5' ? 0755u : 0644u);
  snprintf(&h[108], 8, "%07o", 0u);
  snprintf(&h[116], 8, "%07o", 0u);
  snprintf(&h[124], 12, "%011zo", data.size());
  snprintf(&h[136], 12, "%011o", 0u);
  h[156] = type;
  memcpy(&h[257], "ustar  ", 8);
  memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

// Compresses what `write` puts out (tar blocks; the end blocks are added)
// into a gzip archive, padded with zero bytes, which gzip takes as padding,
// to at least min_size (a configuration image is never shorter than 1024).
inline bool write_gzip_archive(const std::string &archive, const std::function<void(FILE *)> &write,
                               long min_size = 1100) {
  FILE *gzip = popen(("gzip -n -1 >'" + archive + "'").c_str(), "w");
  if (!gzip) return false;
  write(gzip);
  fwrite(std::string(1024, '\0').data(), 1, 1024, gzip);
  if (pclose(gzip) != 0) return false;
  struct stat st;
  if (stat(archive.c_str(), &st) != 0) return false;
  if (st.st_size < min_size)
    std::ofstream(archive, std::ios::binary | std::ios::app)
        << std::string((size_t)(min_size - st.st_size), '\0');
  return true;
}
