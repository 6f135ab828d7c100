// SPDX-License-Identifier: GPL-2.0
/*
 * xt_PORTALREDIR: an IPv4 iptables target that answers a client's HTTP GET
 * requests itself with a page or redirect leading to the captive portal's
 * login page, and drops the request. The work is in portalredir_core.c;
 * this file registers the target, turns a socket buffer into the core's
 * packet view and gives the core what it needs from the kernel.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <linux/slab.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <net/ip.h>
#include <linux/time.h>
#include <linux/spinlock.h>
#include <linux/netfilter/x_tables.h>

#include "portalredir_core.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Xtables: answer HTTP GET requests with a captive-portal redirect");

static struct mac_hash_table *mac_hash_table;
static DEFINE_SPINLOCK(xt_match_lock);

/* Headroom in front of the reply frame, for devices that add their own. */
#define PR_SKB_HEADROOM 32

void *pr_env_alloc(size_t size, int may_sleep)
{
	return kzalloc(size, may_sleep ? GFP_KERNEL : GFP_ATOMIC);
}

void pr_env_free(void *p)
{
	kfree(p);
}

void pr_env_log(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void pr_env_lock(void)
{
	spin_lock_bh(&xt_match_lock);
}

void pr_env_unlock(void)
{
	spin_unlock_bh(&xt_match_lock);
}

/* ktime_get_real_seconds() first appeared in 3.19; get_seconds() is gone
 * from current kernels. */
uint32_t pr_env_seconds(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0)
	return (uint32_t)ktime_get_real_seconds();
#else
	return (uint32_t)get_seconds();
#endif
}

uint8_t *pr_env_frame_alloc(void *dev, uint32_t len, void **frame)
{
	struct sk_buff *skb = alloc_skb(PR_SKB_HEADROOM + len, GFP_ATOMIC);

	if (!skb)
		return NULL;
	skb_reserve(skb, PR_SKB_HEADROOM);
	skb->dev = dev;
	*frame = skb;
	return skb_put(skb, len);
}

void pr_env_frame_send(void *frame)
{
	struct sk_buff *skb = frame;

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb->protocol = htons(ETH_P_IP);
	dev_queue_xmit(skb);
}

/* The Ethernet header of a received frame, when it has one. */
static const uint8_t *eth_header_of(const struct sk_buff *skb)
{
	if (!skb->dev || skb->dev->type != ARPHRD_ETHER || !skb_mac_header_was_set(skb))
		return NULL;
	if (skb_network_header(skb) - skb_mac_header(skb) < ETH_HLEN)
		return NULL;
	return skb_mac_header(skb);
}

static unsigned int portalredir_tg(struct sk_buff *skb, const struct xt_action_param *par)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct tcphdr _tcph;
	const struct tcphdr *th;
	char _get[4];
	const char *get;
	unsigned int tcp_off, verdict;
	struct sk_buff *copy;
	struct pr_packet pkt;

	/* Only the first fragment of a TCP segment to port 80 is ours; a GET
	 * must begin its payload, so anything else is not copied at all. */
	if (iph->protocol != IPPROTO_TCP || (ntohs(iph->frag_off) & IP_OFFSET))
		return XT_CONTINUE;
	tcp_off = skb_network_offset(skb) + iph->ihl * 4;
	th = skb_header_pointer(skb, tcp_off, sizeof(_tcph), &_tcph);
	if (!th || th->dest != htons(80))
		return XT_CONTINUE;
	get = skb_header_pointer(skb, tcp_off + th->doff * 4, sizeof(_get), _get);
	if (!get || memcmp(get, "GET ", 4) != 0)
		return XT_CONTINUE;

	copy = skb_copy(skb, GFP_ATOMIC);
	if (!copy)
		return XT_CONTINUE;
	pkt.ip = skb_network_header(copy);
	pkt.len = skb_tail_pointer(copy) - skb_network_header(copy);
	pkt.eth = eth_header_of(copy);
	pkt.dev = copy->dev;
	verdict = portalredir_handle(mac_hash_table, &pkt, par->targinfo) == PR_DROP ? NF_DROP
										     : XT_CONTINUE;
	kfree_skb(copy);
	return verdict;
}

/* A record written by something other than the extension could carry
 * texts without their terminator; the core must never read past a field. */
static int portalredir_tg_check(const struct xt_tgchk_param *par)
{
	if (!portalredir_info_ok(par->targinfo))
		return -EINVAL;
	return 0;
}

static struct xt_target portalredir_tg_reg[] __read_mostly = {
	{
		.name = PORTALREDIR_NAME,
		.revision = 0,
		.family = NFPROTO_IPV4,
		.targetsize = sizeof(struct portalredir_info),
		.checkentry = portalredir_tg_check,
		.target = portalredir_tg,
		.me = THIS_MODULE,
	},
};

static int __init portalredir_tg_init(void)
{
	int ret;

	mac_hash_table = mac_create_hash();
	if (!mac_hash_table)
		return -ENOMEM;
	ret = xt_register_targets(portalredir_tg_reg, ARRAY_SIZE(portalredir_tg_reg));
	if (ret) {
		mac_destroy_hash(mac_hash_table);
		mac_hash_table = NULL;
	}
	return ret;
}

static void __exit portalredir_tg_exit(void)
{
	/* No packet can reach the table once the target is gone. */
	xt_unregister_targets(portalredir_tg_reg, ARRAY_SIZE(portalredir_tg_reg));
	mac_destroy_hash(mac_hash_table);
	mac_hash_table = NULL;
}

module_init(portalredir_tg_init);
module_exit(portalredir_tg_exit);
