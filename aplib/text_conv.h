// SSID character sets (GB2312 on the APs, UTF-8 in the database), the
// TimeTicks text and the AP event line.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts exactly `in_len` bytes (no terminator needed). `out` holds
// capacity + 1 bytes; on return it holds at most `capacity` bytes of text and a
// NUL, never a partial character. Each input sequence that is invalid,
// incomplete or has no equivalent in the target becomes one '?', so the
// output is always valid text of the target. 0 on success, -1 when the
// converter cannot be opened, a sequence was replaced, or the output is full
// (it then keeps what was converted before). Gb2312ToUtf8 also reports its
// failures on standard output ("error1" / "error:<text>" of the first one).
int Utf8ToGb2312(const char *in, size_t in_len, char *out, size_t capacity);
int Gb2312ToUtf8(const char *in, size_t in_len, char *out, size_t capacity);
// A text from an AP made fit for a utf8 (three-byte) database column: every
// invalid sequence and every character beyond three bytes becomes one '?'.
// The output is never longer than the input; `out` holds capacity + 1 bytes.
// 0 when nothing was replaced, -1 otherwise.
int ToStorableUtf8(const char *in, char *out, size_t capacity);

// SSIDs of VAPs 1 and 5 (index 0 and 4) travel unconverted between the AP
// and the database; the others are GB2312 on the AP.
inline bool SsidIsConverted(int vap_index) { return vap_index != 0 && vap_index != 4; }
enum { kSsidUtf8Max = 64, kSsidGb2312Max = 32 };

// How the system shows an SNMP TimeTicks value (hundredths of a second):
// "%luDays %lu:%02lu:%02lu", "1Day %lu:%02lu:%02lu" or "%lu:%02lu:%02lu";
// hundredths dropped; empty text for an invalid value. Returns `out`.
char *FormatTimeTicks(uint32_t ticks, bool valid, char *out, size_t size);

// Event types of the AP event line.
enum ApEventType {
  AP_EVENT_OFFLINE = 0,
  AP_EVENT_ONLINE = 1,
  AP_EVENT_CONFIG_APPLIED = 2,
  AP_EVENT_UPGRADE_START = 11,
  AP_EVENT_UPGRADE_RESULT = 12,  // + result 0..7
};
// The event type of an AP notification (info code 82..91; for 89 the upgrade
// result r gives 12 + r); -1 for a code that writes no event line.
int ApEventTypeOfNotification(uint32_t code, int upgrade_result);

// Appends "YYYY/MM/DD hh:mm:ss+<address>+<mac>+<type>" to the AP event sink
// (setting AP_EVENT_SINK) in one write, so lines from several threads never
// interleave. Returns 0, or -1 when the sink cannot be written.
int LogApEvent(const char *mac, const char *address, int type);
