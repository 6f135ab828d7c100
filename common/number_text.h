// Numbers stored as text (configuration values, database columns) read the
// way atoi reads them, but without its undefined behaviour on values that do
// not fit.
#ifndef GW_NUMBER_TEXT_H
#define GW_NUMBER_TEXT_H

#include <stdint.h>

// Leading white space, an optional sign, then the digits up to the first
// other character; no digits (or a null text) read as 0. Values beyond the
// 32-bit range are clamped to INT32_MIN / INT32_MAX.
int32_t parse_int32(const char *text);

#endif
