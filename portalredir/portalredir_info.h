/*
 * The rule record of the PORTALREDIR target: written by the iptables
 * extension, handed by the kernel to the module with every packet. Both sides
 * compile this one header, so the 240-byte layout cannot drift between them.
 */
#ifndef PORTALREDIR_INFO_H
#define PORTALREDIR_INFO_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#define PORTALREDIR_NAME "PORTALREDIR"

/* Every field is a byte array or a naturally aligned 32-bit number, so
 * the compiler adds no padding on any platform; the checks below prove it. */
struct portalredir_info {
	char server_url[100];
	char gw_ip[17];
	char path[50];
	char gw_id[65];
	uint32_t s_port; /* host byte order */
	uint32_t port;	 /* host byte order */
};

#ifdef __cplusplus
#define PORTALREDIR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PORTALREDIR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

PORTALREDIR_STATIC_ASSERT(sizeof(struct portalredir_info) == 240, "record is 240 bytes");
PORTALREDIR_STATIC_ASSERT(offsetof(struct portalredir_info, server_url) == 0, "server_url");
PORTALREDIR_STATIC_ASSERT(offsetof(struct portalredir_info, gw_ip) == 100, "gw_ip");
PORTALREDIR_STATIC_ASSERT(offsetof(struct portalredir_info, path) == 117, "path");
PORTALREDIR_STATIC_ASSERT(offsetof(struct portalredir_info, gw_id) == 167, "gw_id");
PORTALREDIR_STATIC_ASSERT(offsetof(struct portalredir_info, s_port) == 232, "s_port");
PORTALREDIR_STATIC_ASSERT(offsetof(struct portalredir_info, port) == 236, "port");

/*
 * The texts end up in a Location header and inside a page's script, so a
 * character that could end the quoted string, start a tag or split the
 * header is refused: control characters, blanks, quotes, angle brackets and
 * backslashes. Returns 1 when the text is terminated within width bytes and
 * holds none of them.
 */
static inline int portalredir_text_ok(const char *text, size_t width)
{
	size_t i;

	for (i = 0; i < width; i++) {
		unsigned char c = (unsigned char)text[i];

		if (c == '\0')
			return 1;
		if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' ||
		    c == '\\' || c == '`')
			return 0;
	}
	return 0;
}

/* 1 when every text field of the record passes portalredir_text_ok. */
static inline int portalredir_info_ok(const struct portalredir_info *info)
{
	return portalredir_text_ok(info->server_url, sizeof(info->server_url)) &&
	       portalredir_text_ok(info->gw_ip, sizeof(info->gw_ip)) &&
	       portalredir_text_ok(info->path, sizeof(info->path)) &&
	       portalredir_text_ok(info->gw_id, sizeof(info->gw_id));
}

#endif
