/*
 * Converts between numbers and text: one function reads a decimal prefix and clamps it to 32 bits,
 * and a small writer builds dotted numbers in a caller's buffer, with Add formatting each number
 * and Put cutting it to fit.
 */
#include "number_text.h"

#include <ctype.h>

int32_t parse_int32(const char *text) {
  if (!text) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (isspace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate in 64 bits and stop growing once past the 32-bit range.
  int64_t value = 0;
  // At most 2147483648 is still multiplied, so the total peaks at 21474836489, well inside 64
  // bits.
  for (; isdigit(*p); p++)
    if (value <= INT64_C(2147483648)) value = value * 10 + (*p - '0');
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

DottedText::DottedText(char *out, size_t size) : out_(out), size_(size) {
  if (size_) out_[0] = '\0';
}

void DottedText::Put(const char *text, size_t len) {
  // Tested first because size_ - 1 would wrap at zero.
  if (size_ == 0 || used_ >= size_ - 1) return;
  if (len > size_ - 1 - used_) len = size_ - 1 - used_;
  for (size_t i = 0; i < len; i++) out_[used_ + i] = text[i];
  used_ += len;
  out_[used_] = '\0';
}

void DottedText::Add(unsigned long value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  if (!first_) digits[--at] = '.';
  first_ = false;
  Put(digits + at, sizeof digits - at);
}
