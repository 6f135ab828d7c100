#include "flash_image.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_unpack.h"
#include "cgi.h"
#include "full_io.h"

namespace {

// The two kinds of image. Their commands run the same steps; what differs is
// in this table. The callers read the statuses differently, so each kind
// keeps its own answer to each fault: the boot sequence replaces the stored
// configuration with the factory image on 255 (-1) and keeps it on
// DECOMP_LOCAL_FAILURE; for a web-page image, once its header is read, only
// a member name that points outside the target (or no memory for the
// payload) gives a status other than 0.
struct ImageKind {
  const char *magic;         // the header's first four bytes
  uint32_t address;          // both address fields of a packed image
  const char *temp_archive;  // the archive handed to tar; a fixed name in /tmp
  const char *noun;          // the kind in the messages ("Read %s header failed!" and others)
  bool prints_signature;     // the header's text is shown before it is checked
  uint32_t min_length;       // a shorter payload length is not an image of the kind (255)
  bool checksum_refuses;     // a wrong checksum stops the unpack; else it only warns
  struct {
    int damaged;        // lengths beyond the image, an unreadable payload, a damaged archive
    int local_failure;  // the device could not do the work (/tmp, the unpack itself)
    int no_memory;      // no memory for the payload
  } status;
  struct {
    const char *function;
    int line;
  } no_memory_at;  // where the message of a lack of memory says it happened
};

enum { CONFIG_IMAGE, WEBPAGE_IMAGE };

// In the order of the names above.
const ImageKind kImageKinds[] = {
    {"conf",
     0x04200000,
     "/tmp/flashconf.tar.gz",
     "config",
     /*prints_signature=*/false,
     /*min_length=*/CONFIG_IMAGE_MIN_LENGTH,
     /*checksum_refuses=*/false,
     {/*damaged=*/-1, /*local_failure=*/DECOMP_LOCAL_FAILURE, /*no_memory=*/DECOMP_LOCAL_FAILURE},
     {"decompcfg_main", 316}},
    {"w6cg",
     0x003C0000,
     "/tmp/flashwebs.tar.gz",
     "webpage",
     /*prints_signature=*/true,
     /*min_length=*/0,
     /*checksum_refuses=*/true,
     {/*damaged=*/0, /*local_failure=*/0, /*no_memory=*/-1},
     {"decompwebs_main", 226}},
};

void put_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

uint32_t get_be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// flash_read's report of a read that did not get every byte asked for.
void print_read_error(const char *path) {
  printf("read %s error, at %s:%d\n", path, "flash_read", 29);
}

// Size of an image file or partition (stat reports 0 for a block device).
long long image_size(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return end;
}

// compcfg / compwebs: wraps a tar.gz archive into an image.
int pack_image(int argc, char **argv, const ImageKind &kind) {
  if (argc < 3) return -1;
  if (strcmp(argv[1], "gw") != 0) {
    puts("unknow platform!");
    return 0;
  }
  const char *input = argv[2];
  const char *output = argc > 3 ? argv[3] : nullptr;
  struct stat st;
  if (stat(input, &st) != 0) {
    puts("Create file error!");
    fflush(stdout);
    exit(1);
  }
  const size_t archive_size = (size_t)st.st_size;
  const uint32_t pad = archive_size % 2 == 0 ? 1 : 0;
  const size_t length = archive_size + pad + 1;
  unsigned char *payload = (unsigned char *)zmalloc(length);
  if (!payload) {
    puts("allocate buffer failed!");
    return 0;
  }
  FlashImageHeader header;
  memcpy(header.magic, kind.magic, 4);
  header.address1 = kind.address;
  header.address2 = kind.address;
  header.length = (uint32_t)length;
  header.pad = pad;
  unsigned char raw_header[FLASH_HEADER_SIZE];
  encode_flash_header(&header, raw_header);

  int in = open(input, O_RDONLY);
  if (in < 0) {
    printf("Can't open file %s\n", input);
    zfree(payload, length);
    return 0;
  }
  size_t got = read_fully(in, payload, archive_size);
  close(in);
  if (got != archive_size) {
    puts("read file error!");
    zfree(payload, length);
    return 0;
  }
  // The pad byte is already zero; the checksum byte brings the sum to zero.
  payload[archive_size + pad] = (unsigned char)(256 - byte_sum(payload, archive_size + pad));

  // 0644 and left so: the image carries the whole configuration, passwords
  // included, so other users may read it but never change it.
  int out = output ? open(output, O_RDWR | O_CREAT | O_TRUNC, 0644) : -1;
  if (out < 0) {
    printf("Create output file error %s!\n", output ? output : "(null)");
    zfree(payload, length);
    return 0;
  }
  if (write_fully(out, raw_header, FLASH_HEADER_SIZE) != FLASH_HEADER_SIZE)
    puts("write header failed!");
  else if (write_fully(out, payload, length) != length)
    puts("write data failed!");
  close(out);
  sync();
  zfree(payload, length);
  return 0;
}

// Writes the archive part of a payload to the temporary file. The name is
// fixed and /tmp is shared, so an existing entry (perhaps a planted link) is
// removed and the file is created anew, never followed.
// 0 on success, 1 when it cannot be created, 2 when not all bytes were written.
int write_temp_archive(const char *path, const unsigned char *bytes, size_t count) {
  unlink(path);
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    printf("Create output file error %s!\n", path);
    return 1;
  }
  size_t done = write_fully(fd, bytes, count);
  close(fd);
  if (done != count) {
    printf("write file error %s!\n", path);
    unlink(path);
    return 2;
  }
  sync();
  return 0;
}

bool target_fits(const char *target) {
  if (strlen(target) <= UNPACK_TARGET_MAX) return true;
  printf("Target directory too long %s!\n", target);
  return false;
}

// decompcfg / decompwebs: checks an image, then unpacks its archive into the
// target directory. Refused before the header is accepted (no arguments, a
// target too long, no header, another kind's magic, too short): 255.
int unpack_image(int argc, char **argv, const ImageKind &kind) {
  if (argc < 2) return -1;
  const char *target = argv[1];
  const char *image = argc > 2 ? argv[2] : nullptr;
  if (!target_fits(target)) return -1;

  unsigned char raw_header[FLASH_HEADER_SIZE];
  if (!flash_read(image, raw_header, 0, FLASH_HEADER_SIZE)) {
    printf("Read %s header failed!\n", kind.noun);
    return -1;
  }
  if (kind.prints_signature)
    printf("header.signature=%.*s\n", FLASH_HEADER_SIZE, (const char *)raw_header);
  FlashImageHeader header;
  decode_flash_header(raw_header, &header);
  if (memcmp(header.magic, kind.magic, 4) != 0) {
    printf("Invalid %s image! Expect %s\n", kind.noun, kind.magic);
    return -1;
  }
  const uint32_t length = header.length;
  if (length < kind.min_length) {
    printf("Invalid %s image(len=%d)!\n", kind.noun, (int)length);
    return -1;
  }
  // The archive is what precedes the pad and the checksum byte; a pad count
  // that leaves no room for it would make its length wrap.
  if (header.pad >= length) {
    printf("%s image invalid!\n", kind.noun);
    return kind.status.damaged;
  }
  // A length the image cannot hold is a damaged header: refuse it before
  // asking for that much memory, so it is never taken for a lack of memory.
  // The messages are those of the read that would have come up short.
  if (image_size(image) - FLASH_HEADER_SIZE < (long long)length) {
    print_read_error(image);
    printf("Read %s image failed!\n", kind.noun);
    return kind.status.damaged;
  }
  unsigned char *payload = (unsigned char *)zmalloc(length);
  if (!payload) {
    printf("Allocate buffer failed %d!, err at %s:%d\n", (int)length, kind.no_memory_at.function,
           kind.no_memory_at.line);
    return kind.status.no_memory;
  }
  if (!flash_read(image, payload, FLASH_HEADER_SIZE, length)) {
    printf("Read %s image failed!\n", kind.noun);
    zfree(payload, length);
    return kind.status.damaged;
  }
  // Where a wrong checksum only warns, the archive may still unpack: tar
  // itself rejects one that is really damaged.
  if (byte_sum(payload, length) != 0) {
    printf("%s image invalid!\n", kind.noun);
    if (kind.checksum_refuses) {
      zfree(payload, length);
      return kind.status.damaged;
    }
  }

  // Only the archive goes to tar: gzip rejects a stray byte after its stream
  // (the checksum byte of an odd-sized archive) as a truncated next member.
  int written = write_temp_archive(kind.temp_archive, payload, length - header.pad - 1);
  zfree(payload, length);
  if (written != 0) return kind.status.local_failure;
  UnpackResult unpacked = unpack_archive(kind.temp_archive, target);
  unlink(kind.temp_archive);
  switch (unpacked) {
    case UNPACK_OK:
      return 0;
    case UNPACK_UNSAFE_NAME:
      return -1;
    case UNPACK_FAILED:
      return kind.status.damaged;
    case UNPACK_LOCAL_FAILURE:
      break;
  }
  return kind.status.local_failure;
}

// uphw / upboot: copies a raw image into its region of /dev/mtd.
int write_region(int argc, char **argv, long offset, size_t region_size) {
  const char *input = argc > 1 ? argv[1] : nullptr;
  struct stat st;
  if (!input || stat(input, &st) != 0) {
    puts("Read file error!");
    fflush(stdout);
    exit(1);
  }
  const size_t size = (size_t)st.st_size;
  if (size > region_size) {
    // Writing on would overwrite the next region (the boot code or the
    // hardware settings); a cut image would be no better, so nothing is written.
    printf("hw img big than %zu Bytes!\n", region_size);
    return 0;
  }
  unsigned char *image = (unsigned char *)zmalloc(size);
  if (!image) {
    puts("allocate buffer failed!");
    return 0;
  }
  int in = open(input, O_RDONLY);
  if (in < 0) {
    printf("Can't open file %s\n", input);
  } else {
    size_t got = read_fully(in, image, size);
    close(in);
    if (got != size)
      puts("read file error!");
    else if (!flash_write(image, offset, size))
      printf("write flash %s error!\n", FLASH_DEVICE);
  }
  zfree(image, size);
  return 0;
}

}  // namespace

void encode_flash_header(const FlashImageHeader *header, unsigned char out[FLASH_HEADER_SIZE]) {
  memcpy(out, header->magic, 4);
  put_be32(out + 4, header->address1);
  put_be32(out + 8, header->address2);
  put_be32(out + 12, header->length);
  put_be32(out + 16, header->pad);
}

void decode_flash_header(const unsigned char in[FLASH_HEADER_SIZE], FlashImageHeader *header) {
  memcpy(header->magic, in, 4);
  header->address1 = get_be32(in + 4);
  header->address2 = get_be32(in + 8);
  header->length = get_be32(in + 12);
  header->pad = get_be32(in + 16);
}

unsigned char byte_sum(const unsigned char *bytes, size_t count) {
  unsigned char sum = 0;
  for (size_t i = 0; i < count; i++) sum = (unsigned char)(sum + bytes[i]);
  return sum;
}

// Opened for reading and writing, as on the device: an image on a read-only
// mount cannot be read this way, and callers rely on that.
int flash_read(const char *path, void *buffer, long offset, size_t size) {
  int fd = path ? open(path, O_RDWR) : -1;
  if (fd < 0) {
    printf("open %s failuer, at %s:%d\n", path ? path : "(null)", "flash_read", 21);
    return 0;
  }
  bool ok = lseek(fd, offset, SEEK_SET) == offset && read_fully(fd, buffer, size) == size;
  close(fd);
  if (!ok) {
    print_read_error(path);
    return 0;
  }
  return 1;
}

int flash_write(const void *buffer, long offset, size_t size) {
  int fd = open(FLASH_DEVICE, O_RDWR);
  if (fd < 0) return 0;
  bool ok = lseek(fd, offset, SEEK_SET) == offset && write_fully(fd, buffer, size) == size;
  close(fd);
  sync();
  return ok ? 1 : 0;
}

int compcfg_main(int argc, char **argv) {
  return pack_image(argc, argv, kImageKinds[CONFIG_IMAGE]);
}

int compwebs_main(int argc, char **argv) {
  return pack_image(argc, argv, kImageKinds[WEBPAGE_IMAGE]);
}

int decompcfg_main(int argc, char **argv) {
  return unpack_image(argc, argv, kImageKinds[CONFIG_IMAGE]);
}

int decompwebs_main(int argc, char **argv) {
  return unpack_image(argc, argv, kImageKinds[WEBPAGE_IMAGE]);
}

int uphw_main(int argc, char **argv) {
  return write_region(argc, argv, HW_REGION_OFFSET, HW_REGION_SIZE);
}

int upboot_main(int argc, char **argv) {
  return write_region(argc, argv, BOOT_REGION_OFFSET, BOOT_REGION_SIZE);
}
