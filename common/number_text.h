// Numbers stored as text (configuration values, database columns) read the
// way atoi reads them, but without its undefined behaviour on values that do
// not fit.
#ifndef GW_NUMBER_TEXT_H
#define GW_NUMBER_TEXT_H

#include <stddef.h>
#include <stdint.h>

// Leading white space, an optional sign, then the digits up to the first
// other character; no digits (or a null text) read as 0. Values beyond the
// 32-bit range are clamped to INT32_MIN / INT32_MAX.
int32_t parse_int32(const char *text);

// Dotted numbers (OIDs) written into a buffer of `size` bytes the way a run
// of snprintf calls writes them: text that does not fit is cut after
// size - 1 characters, and the buffer always ends with its terminator.
class DottedText {
 public:
  DottedText(char *out, size_t size);
  // Appends `value` in decimal, after a '.' unless it is the first.
  void Add(unsigned long value);

 private:
  void Put(const char *text, size_t len);
  char *out_;
  size_t size_;
  size_t used_ = 0;
  bool first_ = true;
};

#endif
