// Helpers for CGI programs of the web side, and the small codecs and
// zero-filling memory helpers that the maintenance tools carry.
//
// cgi.cpp (self-contained; imgpack and the setting converters compile it in):
//   zmalloc, zfree, clear_and_free      zero-filled blocks, zeroed on release
//   hex_digit_value, hex_pair_value     one hex digit / two characters -> byte
//   bytes_to_hex, hex_to_string         bytes <-> uppercase hex text
//   url_decode, plus_to_space           form-field decoding, in place
//   split_token                         one field up to a delimiter
// cgi_request.cpp (part of the common library):
//   read_post_body_len, read_post_body  the request body from standard input
//   parse_form                          form fields of the body and QUERY_STRING
//   get_multipart_boundary              "--" + boundary of a multipart type
//   stop_services_for_upgrade           stops the daemons before a large upload
//   read_upload_body                    boundary, newline and the upload body
#ifndef GW_CGI_H
#define GW_CGI_H

#include <stddef.h>

#include "config_store.h"

// Largest request body accepted: 1.8 MiB, rounded down.
enum { CGI_BODY_MAX = 1887436 };
// Uploads larger than this stop the network daemons first.
enum { CGI_UPLOAD_STOP_THRESHOLD = 6144 };
// Longest boundary text ("--" and up to 70 characters of the parameter); a
// caller-provided boundary buffer holds CGI_BOUNDARY_MAX + 1 bytes.
enum { CGI_BOUNDARY_MAX = 72 };
// Form names and values are cut to these lengths.
enum { CGI_NAME_MAX = 127, CGI_VALUE_MAX = 255 };

void *zmalloc(size_t size);
int zfree(void *block, size_t size);

int hex_digit_value(int c);
unsigned char hex_pair_value(const char *pair);
char *bytes_to_hex(const unsigned char *bytes, size_t n, char *dest);
char *hex_to_string(const char *hex, char *dest);

char *url_decode(char *text);
char *plus_to_space(char *text);
char *split_token(char *dest, size_t size, const char *src, char delim, const char **rest);

char *read_post_body_len(long *len);
char *read_post_body(void);
void get_multipart_boundary(const char *content_type, char **boundary);
void stop_services_for_upgrade(void);

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
int clear_and_free(void *block, size_t size);
int parse_form(ConfigEntry *entries, int capacity);
char *read_upload_body(long *total_len, char **boundary, int *boundary_len);

#endif
