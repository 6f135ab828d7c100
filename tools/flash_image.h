// Flash images of the gateway: the configuration image (stored in the flash
// partition /dev/mtdblock4 and unpacked into /var at every boot) and the
// web-page image, plus the raw boot and hardware-settings regions of /dev/mtd.
//
// An image is a 20-byte big-endian header, a gzip-compressed tar archive, an
// optional zero pad byte that makes the payload length even, and a checksum
// byte that makes the 8-bit sum of the whole payload zero.
#ifndef GW_FLASH_IMAGE_H
#define GW_FLASH_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#define FLASH_DEVICE "/dev/mtd"

enum {
  FLASH_HEADER_SIZE = 20,
  // Raw regions of /dev/mtd.
  BOOT_REGION_OFFSET = 0,
  BOOT_REGION_SIZE = 24576,
  HW_REGION_OFFSET = 24576,
  HW_REGION_SIZE = 8192,
  // A stored configuration image is never shorter than this.
  CONFIG_IMAGE_MIN_LENGTH = 1024,
  // The unpack command line of the original format had a 100-byte area; a
  // longer target directory is refused so the limit stays what callers know.
  UNPACK_TARGET_MAX = 64,
  // decompcfg's status when the failure is not the image's fault (memory, a
  // full /tmp): the boot sequence must not replace the stored configuration.
  DECOMP_LOCAL_FAILURE = 2,
};

struct FlashImageHeader {
  char magic[4];      // "conf" or "w6cg", no terminator
  uint32_t address1;  // written, never read back
  uint32_t address2;  // written, never read back
  uint32_t length;    // payload length L = S + P + 1
  uint32_t pad;       // P: 1 when the archive size S is even, else 0
};

// The header in its on-flash byte order (big-endian) and back.
void encode_flash_header(const FlashImageHeader *header, unsigned char out[FLASH_HEADER_SIZE]);
void decode_flash_header(const unsigned char in[FLASH_HEADER_SIZE], FlashImageHeader *header);

// 8-bit sum of the bytes.
unsigned char byte_sum(const unsigned char *bytes, size_t count);

// Reads exactly size bytes at offset of path; 1, or 0 after a message.
int flash_read(const char *path, void *buffer, long offset, size_t size);
// Writes size bytes at offset of /dev/mtd; 1 only when all were written.
int flash_write(const void *buffer, long offset, size_t size);

// The six commands; each gets the whole argument vector (argv[0] is the
// command's base name) and returns the program's status.
int compcfg_main(int argc, char **argv);
int decompcfg_main(int argc, char **argv);
int compwebs_main(int argc, char **argv);
int decompwebs_main(int argc, char **argv);
int uphw_main(int argc, char **argv);
int upboot_main(int argc, char **argv);

#endif
