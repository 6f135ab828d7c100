/*
 * The PORTALREDIR target's work, independent of the kernel: client records,
 * reading an intercepted GET request, choosing and writing the reply, and
 * building the reply frame. The module's glue (portalredir_glue.c) hands it a
 * linear view of a packet; everything it needs from the kernel goes through
 * portalredir_env.h.
 */
#ifndef PORTALREDIR_CORE_H
#define PORTALREDIR_CORE_H

#include "portalredir_env.h"
#include "portalredir_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PR_HASH_SLOTS 2048
/* A client table that only grows would let a flood of forged source
 * addresses eat the router's memory. When it is full after the idle sweep,
 * the record seen least recently is reused for a new client. */
#define PR_MAX_RECORDS 4096
/* A record idle for more than this many seconds is freed by a sweep. */
#define PR_IDLE_SECONDS 300
/* Probe replies are counted within windows of this many seconds. */
#define PR_PROBE_WINDOW 30
#define PR_PORTAL_ADDRESS_SIZE 400
#define PR_MAX_TARGET 199
#define PR_MIN_HOST 9
#define PR_MAX_HOST 54
#define PR_TCP_WINDOW 63857
#define PR_FRAME_HEADERS 54 /* Ethernet 14 + IPv4 20 + TCP 20 */

enum { PR_CONTINUE = 0, PR_DROP = 1 };

struct mac_record {
	uint8_t mac[6];
	uint8_t portal;	   /* 0 once the client asked for a probe host */
	char http_minor;   /* last request line's minor version digit */
	uint8_t redirects; /* wraps from 255 to 0 */
	char *url;	   /* host and target being answered */
	char *response;	   /* reply text until it is in the frame */
	uint32_t window_start;
	uint32_t last_seen;
	struct mac_record *next;
	struct mac_record **pprev;
	uint32_t response_len;
	int32_t force_302;
};

struct mac_hash_table {
	struct mac_record *slot[PR_HASH_SLOTS];
	uint32_t count;
};

/* A packet as the target sees it: IPv4 header onward, linear. */
struct pr_packet {
	const uint8_t *ip;
	uint32_t len;	    /* bytes readable from ip on */
	const uint8_t *eth; /* the 14-byte Ethernet header, or NULL */
	void *dev;	    /* device the packet came in on, or NULL */
};

/* The fields of a TCP segment the reply is made from (host order). */
struct pr_request {
	uint32_t saddr, daddr;
	uint16_t sport, dport;
	uint32_t seq, ack;
	const uint8_t *payload;
	uint32_t payload_len;
};

struct mac_hash_table *mac_create_hash(void);
void mac_destroy_hash(struct mac_hash_table *table);
struct mac_record *init_record(void);
struct mac_record **mac_addr_hash(struct mac_hash_table *table, const uint8_t *mac);
struct mac_record *record_get_by_mac(struct mac_hash_table *table, const uint8_t *mac, int create);
void records_sweep(struct mac_hash_table *table, uint32_t now);

const char *url_strnstr(const char *text, const char *needle, size_t n);
int is_apple_domain(const char *host, size_t h);
char *url_paser(const uint8_t *payload, uint32_t len, struct mac_record *record);

/* 1 when pkt is a first or only fragment of a well-formed TCP segment to
 * port 80 that lies wholly within the view; fills req. */
int pr_read_request(const struct pr_packet *pkt, struct pr_request *req);
int setup_redirect_url(const struct pr_request *req, struct mac_record *record,
		       const struct portalredir_info *info);
int url_redirect(const struct pr_packet *pkt, const struct pr_request *req,
		 struct mac_record *record, const struct portalredir_info *info);

/* The target: PR_CONTINUE or PR_DROP. Takes the table lock itself. */
int portalredir_handle(struct mac_hash_table *table, const struct pr_packet *pkt,
		       const struct portalredir_info *info);

#ifdef __cplusplus
}
#endif

#endif
