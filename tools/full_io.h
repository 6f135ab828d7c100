// Whole reads and writes on a descriptor: read() and write() may move fewer
// bytes than asked (signals, block devices, pipes), so these keep going until
// everything moved or the file ended or failed. Shared by the image commands
// and the archive unpacker.
#ifndef GW_FULL_IO_H
#define GW_FULL_IO_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

// The number of bytes moved.
inline size_t read_fully(int fd, void *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, (char *)buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  return done;
}

inline size_t write_fully(int fd, const void *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, (const char *)buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  return done;
}

#endif
