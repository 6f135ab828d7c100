/*
 * The PORTALREDIR target's work in the C subset that builds both as part of
 * the module and in user space (for the tests). Multi-byte packet fields are
 * read and written byte by byte in network order, so the code does not care
 * about the machine's byte order (the gateway is big-endian, the test
 * machines are not).
 */
#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include <stdio.h>
#include <string.h>
#endif

#include "portalredir_core.h"
#include "portalredir_settings.h"

static const char *const apple_domains[3] = PORTALREDIR_PROBE_HOSTS;

/* The first %s of each header is the version text. */
static const char url_redirect_header[] =
	"%s 302 Moved Permanently\r\nLocation: http://%s\r\n"
	"Access-Control-Allow-Origin: * \r\n"
	"Content-Type:text/html; charset=iso-8859-1\r\nContent-length: 0\r\n"
	"Cache-control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
	"Connection: close\r\nExpires: 0\r\n\r\n";
static const char url_ok_header[] =
	"%s 200 Output Follows\r\nContent-Type: text/html\r\nContent-length: %d\r\n"
	"Server: Embedded Server\r\nAccess-Control-Allow-Origin: *\r\n"
	"Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
	"Connection: close\r\nExpires: 0\r\n\r\n";
static const char url_200_ok_header[] =
	"%s 200 OK\r\nContent-Type: text/html\r\nContent-length: %d\r\n"
	"Server: Embedded Server\r\nAccess-Control-Allow-Origin: *\r\n"
	"Cache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n"
	"Expires: 0\r\n\r\n";

static const char apple_wisper1[] =
	"<html><head><title></title><script>(function(){window.location.href="
	"\"http://%s\";})();</script></head><body></body></html>";
static const char success_page[] =
	"<!DOCTYPE html><html><title>Success</title><script type=\"text/javascript\">"
	"(function(){window.location.href=\"http://%s\";})();</script>"
	"<body>Success</body></html>";

static uint16_t get16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

static void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

/* ---- client records ---- */

struct mac_hash_table *mac_create_hash(void)
{
	return (struct mac_hash_table *)pr_env_alloc(sizeof(struct mac_hash_table), 1);
}

static void record_unlink(struct mac_record *r)
{
	*r->pprev = r->next;
	if (r->next)
		r->next->pprev = r->pprev;
}

static void record_free(struct mac_hash_table *table, struct mac_record *r)
{
	record_unlink(r);
	table->count--;
	pr_env_free(r->url);
	pr_env_free(r->response);
	pr_env_free(r);
}

void mac_destroy_hash(struct mac_hash_table *table)
{
	unsigned int i;

	if (!table)
		return;
	for (i = 0; i < PR_HASH_SLOTS; i++)
		while (table->slot[i])
			record_free(table, table->slot[i]);
	pr_env_free(table);
}

struct mac_record *init_record(void)
{
	return (struct mac_record *)pr_env_alloc(sizeof(struct mac_record), 0);
}

/* The XOR of the six bytes: only slots 0..255 are ever used. */
struct mac_record **mac_addr_hash(struct mac_hash_table *table, const uint8_t *mac)
{
	return &table->slot[mac[0] ^ mac[1] ^ mac[2] ^ mac[3] ^ mac[4] ^ mac[5]];
}

void records_sweep(struct mac_hash_table *table, uint32_t now)
{
	unsigned int i;

	for (i = 0; i < PR_HASH_SLOTS; i++) {
		struct mac_record *r = table->slot[i];

		while (r) {
			struct mac_record *next = r->next;

			/* Unsigned, so a clock set back frees what lies after it. */
			if ((uint32_t)(now - r->last_seen) > PR_IDLE_SECONDS)
				record_free(table, r);
			r = next;
		}
	}
}

/* The record idle longest (unsigned ages, as the sweep counts them); the
 * table holds at least one. */
static struct mac_record *least_recently_seen(struct mac_hash_table *table, uint32_t now)
{
	struct mac_record *oldest = NULL;
	struct mac_record *r;
	unsigned int i;

	for (i = 0; i < PR_HASH_SLOTS; i++)
		for (r = table->slot[i]; r; r = r->next)
			if (!oldest ||
			    (uint32_t)(now - r->last_seen) > (uint32_t)(now - oldest->last_seen))
				oldest = r;
	return oldest;
}

struct mac_record *record_get_by_mac(struct mac_hash_table *table, const uint8_t *mac, int create)
{
	struct mac_record **head = mac_addr_hash(table, mac);
	struct mac_record *r;
	uint32_t now;

	for (r = *head; r; r = r->next)
		if (memcmp(r->mac, mac, 6) == 0)
			return r;
	if (!create)
		return NULL;
	now = pr_env_seconds();
	if (table->count >= PR_MAX_RECORDS)
		records_sweep(table, now);
	if (table->count >= PR_MAX_RECORDS) {
		/* Still full: a flood of invented addresses must not lock real
		 * clients out, so the client seen least recently gives way. */
		r = least_recently_seen(table, now);
		record_unlink(r);
		pr_env_free(r->url);
		pr_env_free(r->response);
		memset(r, 0, sizeof(*r));
	} else {
		r = init_record();
		if (!r)
			return NULL;
		table->count++;
	}
	memcpy(r->mac, mac, 6);
	r->portal = 1;
	r->window_start = now;
	r->last_seen = now;
	r->next = *head;
	if (r->next)
		r->next->pprev = &r->next;
	r->pprev = head;
	*head = r;
	return r;
}

/* ---- request parsing ---- */

const char *url_strnstr(const char *text, const char *needle, size_t n)
{
	size_t len = strlen(needle);
	size_t p;

	if (len == 0)
		return text;
	for (p = 0; p + len <= n && text[p] != '\0'; p++)
		if (memcmp(text + p, needle, len) == 0)
			return text + p;
	return NULL;
}

int is_apple_domain(const char *host, size_t h)
{
	unsigned int i;

	for (i = 0; i < sizeof(apple_domains) / sizeof(apple_domains[0]); i++)
		if (h <= strlen(apple_domains[i]) && memcmp(host, apple_domains[i], h) == 0)
			return 1;
	return 0;
}

/* The end of a line starting at from: the first carriage return, or the
 * byte before the first line feed, whichever comes first; -1 for none. */
static long line_end(const uint8_t *p, uint32_t len, uint32_t from)
{
	uint32_t q;

	for (q = from; q < len; q++)
		if (p[q] == '\r' || (q + 1 < len && p[q + 1] == '\n'))
			return (long)q;
	return -1;
}

char *url_paser(const uint8_t *payload, uint32_t len, struct mac_record *record)
{
	const char *text = (const char *)payload;
	const char *host_tag;
	uint32_t q, i, target_len, hdr, host, h;
	long end;
	char *url;
	uint32_t now;

	pr_env_free(record->url);
	record->url = NULL;

	record->force_302 = 0;
	if (url_strnstr(text, "Android", len) && record->redirects == 0)
		record->force_302 = 1;

	if (len < 5 || payload[4] != '/')
		return NULL;
	end = line_end(payload, len, 4);
	if (end < 0)
		return NULL;
	q = (uint32_t)end;
	i = q - 4;
	record->http_minor = (char)payload[q - 1];
	/* " HTTP/1.1" is nine bytes; what comes before it is the target. */
	if (i < 10)
		return NULL;
	target_len = i - 9;
	if (target_len > PR_MAX_TARGET)
		return NULL;

	hdr = q + 2;
	if (hdr > len || len - hdr <= 6)
		return NULL;
	host_tag = url_strnstr(text + hdr, "Host: ", len - hdr);
	if (!host_tag)
		return NULL;
	host = (uint32_t)(host_tag - text) + 6;
	end = line_end(payload, len, host);
	if (end < 0)
		return NULL;
	h = (uint32_t)end - host;
	if (h < PR_MIN_HOST || h > PR_MAX_HOST)
		return NULL;

	url = (char *)pr_env_alloc(h + target_len + 1, 0);
	if (!url) {
		pr_env_log("fun %s:%d malloc %d final!\n", "url_paser", 149,
			   (int)(h + target_len + 1));
		return NULL;
	}
	memcpy(url, text + host, h);
	memcpy(url + h, text + 4, target_len);
	url[h + target_len] = '\0';

	if (is_apple_domain(text + host, h)) {
		record->portal = 0;
		record->force_302 = 0;
		now = pr_env_seconds();
		if ((uint32_t)(now - record->window_start) > PR_PROBE_WINDOW) {
			record->redirects = 0;
			record->window_start = now;
		}
	}
	record->url = url;
	return url;
}

/* ---- the reply ---- */

int pr_read_request(const struct pr_packet *pkt, struct pr_request *req)
{
	const uint8_t *ip = pkt->ip;
	uint32_t ihl, tot, doff;
	const uint8_t *tcp;

	if (pkt->len < 20 || (ip[0] >> 4) != 4)
		return 0;
	ihl = (uint32_t)(ip[0] & 0x0f) * 4;
	tot = get16(ip + 2);
	if (ihl < 20 || tot < ihl || tot > pkt->len)
		return 0;
	if (ip[9] != 6)
		return 0;
	/* Later fragments carry no TCP header of their own. */
	if (get16(ip + 6) & 0x1fff)
		return 0;
	if (tot - ihl < 20)
		return 0;
	tcp = ip + ihl;
	if (get16(tcp + 2) != 80)
		return 0;
	doff = (uint32_t)(tcp[12] >> 4) * 4;
	if (doff < 20 || doff > tot - ihl)
		return 0;
	req->saddr = get32(ip + 12);
	req->daddr = get32(ip + 16);
	req->sport = get16(tcp);
	req->dport = get16(tcp + 2);
	req->seq = get32(tcp + 4);
	req->ack = get32(tcp + 8);
	req->payload = tcp + doff;
	req->payload_len = tot - ihl - doff;
	return 1;
}

/* Characters of the original URL that stand for themselves in the portal's
 * query; everything else is sent as %XX so that the client cannot end the
 * script's string, open a tag or add query parameters of its own. */
static int url_char_plain(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

/* The portal address into out (PR_PORTAL_ADDRESS_SIZE bytes). Text that
 * does not fit is cut, but never inside an escape. */
static void build_portal_address(char *out, const struct pr_request *req,
				 const struct mac_record *r, const struct portalredir_info *info)
{
	static const char hex[] = "0123456789ABCDEF";
	static const char url_tag[] = "&url=http://";
	const size_t room = PR_PORTAL_ADDRESS_SIZE - 1;
	size_t n, i;
	int len;

	len = snprintf(out, PR_PORTAL_ADDRESS_SIZE,
		       "%.*s:%u%.*slogin/?gw_address=%.*s&gw_port=%u&gw_id=%.*s"
		       "&ip=%u.%u.%u.%u&mac=%02X:%02X:%02X:%02X:%02X:%02X",
		       (int)sizeof(info->server_url), info->server_url, info->s_port,
		       (int)sizeof(info->path), info->path, (int)sizeof(info->gw_ip), info->gw_ip,
		       info->port, (int)sizeof(info->gw_id), info->gw_id, req->saddr >> 24,
		       (req->saddr >> 16) & 0xff, (req->saddr >> 8) & 0xff, req->saddr & 0xff,
		       r->mac[0], r->mac[1], r->mac[2], r->mac[3], r->mac[4], r->mac[5]);
	n = len < 0 ? 0 : (size_t)len;
	if (n >= room)
		return;
	for (i = 0; url_tag[i] && n < room; i++)
		out[n++] = url_tag[i];
	for (i = 0; r->url[i]; i++) {
		unsigned char c = (unsigned char)r->url[i];

		if (url_char_plain(c)) {
			if (n + 1 > room)
				break;
			out[n++] = (char)c;
		} else {
			if (n + 3 > room)
				break;
			out[n++] = '%';
			out[n++] = hex[c >> 4];
			out[n++] = hex[c & 0x0f];
		}
	}
	out[n] = '\0';
}

/* A reply header into out (size bytes, as snprintf counts them): the 302
 * header carries the portal address, the 200 headers the body's length. */
static int write_header(char *out, size_t size, const char *header, const char *version,
			const char *address, int body_len)
{
	if (header == url_redirect_header)
		return snprintf(out, size, header, version, address);
	return snprintf(out, size, header, version, body_len);
}

int setup_redirect_url(const struct pr_request *req, struct mac_record *record,
		       const struct portalredir_info *info)
{
	char address[PR_PORTAL_ADDRESS_SIZE];
	const char *version;
	const char *header;
	const char *body = NULL;
	int body_len = 0, header_len, total = -1;
	uint8_t redirects;

	if (!record->url)
		return -1;
	build_portal_address(address, req, record, info);
	version = record->http_minor == '1' ? "HTTP/1.1" : "HTTP/1.0";

	if (record->portal) {
		if (record->redirects != 0 || record->force_302) {
			header = url_redirect_header;
			redirects = (uint8_t)(record->redirects + 1);
		} else {
			header = url_ok_header;
			body = apple_wisper1;
			redirects = 0;
		}
	} else {
		header = url_200_ok_header;
		body = record->redirects != 0 && record->http_minor == '0' ? success_page
									   : apple_wisper1;
		redirects = (uint8_t)(record->redirects + 1);
	}

	if (body)
		body_len = snprintf(NULL, 0, body, address);
	header_len = write_header(NULL, 0, header, version, address, body_len);
	if (header_len < 0 || body_len < 0)
		goto out;

	pr_env_free(record->response);
	record->response = (char *)pr_env_alloc((size_t)header_len + (size_t)body_len + 1, 0);
	if (!record->response)
		goto out;
	total = header_len + body_len;
	write_header(record->response, (size_t)header_len + 1, header, version, address, body_len);
	if (body)
		snprintf(record->response + header_len, (size_t)body_len + 1, body, address);
	record->response_len = (uint32_t)total;
	record->redirects = redirects;
	if (header == url_redirect_header)
		record->force_302 = 1;
out:
	pr_env_free(record->url);
	record->url = NULL;
	return total;
}

static uint32_t csum_add(uint32_t sum, const uint8_t *p, uint32_t len)
{
	uint32_t i;

	for (i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	return sum;
}

static uint16_t csum_fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

/* The IPv4 header at ip (20 bytes, no options). */
static void skb_iphdr_init(uint8_t *ip, uint8_t protocol, uint32_t saddr, uint32_t daddr,
			   uint16_t total_len)
{
	memset(ip, 0, 20);
	ip[0] = 0x45;
	put16(ip + 2, total_len);
	put16(ip + 6, 0x4000); /* don't fragment */
	ip[8] = 64;
	ip[9] = protocol;
	put32(ip + 12, saddr);
	put32(ip + 16, daddr);
	put16(ip + 10, csum_fold(csum_add(0, ip, 20)));
}

/* TCP header and reply text at tcp, IPv4 header in the 20 bytes before. */
static void skb_tcphdr_init(uint8_t *tcp, uint32_t saddr, uint32_t daddr, uint16_t sport,
			    uint16_t dport, uint32_t seq, uint32_t ack,
			    const struct mac_record *record, int psh)
{
	uint32_t tcp_len = 20 + record->response_len;
	uint8_t pseudo[12];
	uint16_t sum;

	memset(tcp, 0, 20);
	memcpy(tcp + 20, record->response, record->response_len);
	put16(tcp, sport);
	put16(tcp + 2, dport);
	put32(tcp + 4, seq);
	put32(tcp + 8, ack);
	tcp[12] = 5 << 4;
	tcp[13] = (uint8_t)(0x10 | (psh ? 0x08 : 0)); /* ACK, PSH */
	put16(tcp + 14, PR_TCP_WINDOW);

	put32(pseudo, saddr);
	put32(pseudo + 4, daddr);
	pseudo[8] = 0;
	pseudo[9] = 6;
	put16(pseudo + 10, (uint16_t)tcp_len);
	sum = csum_fold(csum_add(csum_add(0, pseudo, 12), tcp, tcp_len));
	/* 0 means "no checksum" only for UDP, but peers expect 0xFFFF here. */
	put16(tcp + 16, sum ? sum : 0xffff);

	skb_iphdr_init(tcp - 20, 6, saddr, daddr, (uint16_t)(20 + tcp_len));
}

int url_redirect(const struct pr_packet *pkt, const struct pr_request *req,
		 struct mac_record *record, const struct portalredir_info *info)
{
	uint8_t *buf;
	void *frame = NULL;
	int sent = 0;

	if (setup_redirect_url(req, record, info) <= 0 || !pkt->dev || !pkt->eth)
		goto out;
	buf = pr_env_frame_alloc(pkt->dev, PR_FRAME_HEADERS + record->response_len, &frame);
	if (!buf) {
		pr_env_log("alloc skb(%02x) failed\n", record->response_len + 88);
		goto out;
	}
	memcpy(buf, pkt->eth + 6, 6); /* to the client */
	memcpy(buf + 6, pkt->eth, 6); /* from the address it wrote to */
	put16(buf + 12, 0x0800);
	skb_tcphdr_init(buf + 34, req->daddr, req->saddr, req->dport, req->sport, req->ack,
			req->seq + req->payload_len, record, 1);
	sent = 1;
out:
	/* The reply text lives only until it is in the frame. */
	pr_env_free(record->response);
	record->response = NULL;
	if (sent)
		pr_env_frame_send(frame);
	return sent;
}

int portalredir_handle(struct mac_hash_table *table, const struct pr_packet *pkt,
		       const struct portalredir_info *info)
{
	struct pr_request req;
	struct mac_record *record;
	uint32_t now;

	if (!pr_read_request(pkt, &req))
		return PR_CONTINUE;
	/* Connection set-up, acknowledgements, POST and the like go on. */
	if (req.payload_len < 4 || memcmp(req.payload, "GET ", 4) != 0)
		return PR_CONTINUE;

	pr_env_lock();
	/* Clients are told apart by their Ethernet address; without one
	 * there is no record and nobody to answer. */
	record = pkt->eth ? record_get_by_mac(table, pkt->eth + 6, 1) : NULL;
	if (!record || !url_paser(req.payload, req.payload_len, record)) {
		pr_env_unlock();
		return PR_DROP;
	}
	url_redirect(pkt, &req, record, info);
	now = pr_env_seconds();
	if (record->portal)
		record->last_seen = now;
	else
		records_sweep(table, now); /* may free record itself */
	pr_env_unlock();
	return PR_DROP;
}
