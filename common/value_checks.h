// Forms of the values that go into shell command lines and into files
// written for other programs. Check first, then format, then run: a value
// that fails leaves out the line, row, rule or command that would carry it.
//
// Every check takes the whole text (null gives false): no leading or trailing
// blanks, no sign, no leading zero on numbers (tools such as iptables would
// read "010" as octal), bounded length.
//
//   is_ipv4(t)         dotted IPv4 address or netmask: four numbers 0-255
//                      joined by dots ("192.168.1.1", "255.255.255.0")
//   is_netmask(t)      the same form as is_ipv4 (a netmask is written alike)
//   is_mac(t)          six pairs of hex digits, either case, joined by colons
//   is_plain_mac(t)    the same twelve hex digits without colons
//   is_port(t)         decimal number 0 to 65535
//   is_decimal(t)      decimal number, 1 to 10 digits ("0", "42", "4294967295")
//   is_time_of_day(t)  H:MM or HH:MM, hours 0-23, minutes 00-59, optionally
//                      followed by :SS, seconds 00-59 ("8:05", "23:59:59")
//   is_bandwidth(t)    bandwidth in kbit/s: 1 to 9 decimal digits
//   is_ifname(t)       interface name: 1 to 15 letters, digits, '.', '-', '_'
//   is_app_name(t)     application name: 1 to 255 letters, digits, '_', '-'
//   is_domain_name(t)  domain name: 1 to 253 letters, digits, '-', '.', not
//                      every label a number ("127.1", "0x7f.0.0.1"), which
//                      the resolver would read as an address
//   is_url_keyword(t)  1 to 511 printable ASCII characters, none of them a
//                      blank or one of  " ' \ ` $ ; & | < > ( ) { } [ ] * ? ! ~ #
//   is_shell_word(t)   1 to 255 characters of the same kind: a word that a
//                      shell reading it unquoted takes as it stands
//   is_ipv4_range(a,b) two dotted IPv4 addresses, b not below a counted in
//                      numeric order (first octet highest), whatever the
//                      byte order of the machine: 192.168.1.200 is below
//                      192.168.2.10; a == b is a range of one address
//   is_tz_offset(t)    time-zone offset as /etc/TZ ("GMT<offset>") takes it: an
//                      optional sign, 1 or 2 digits of hours, optionally ":MM"
//
// parse_ipv4_host_order(t, &v) reads a text that passes is_ipv4 into v in
// host order (first octet in the top byte: numeric comparisons and masks
// work on any machine); false, v untouched, for any other text.
#ifndef GW_VALUE_CHECKS_H
#define GW_VALUE_CHECKS_H

#include <stdint.h>

bool is_ipv4(const char *text);
inline bool is_netmask(const char *text) { return is_ipv4(text); }
bool is_mac(const char *text);
bool is_plain_mac(const char *text);
bool is_port(const char *text);
bool is_decimal(const char *text);
bool is_time_of_day(const char *text);
bool is_bandwidth(const char *text);
bool is_ifname(const char *text);
bool is_app_name(const char *text);
bool is_domain_name(const char *text);
bool is_url_keyword(const char *text);
bool is_shell_word(const char *text);
bool is_tz_offset(const char *text);
bool is_ipv4_range(const char *first, const char *last);
bool parse_ipv4_host_order(const char *text, uint32_t *value);

#endif
