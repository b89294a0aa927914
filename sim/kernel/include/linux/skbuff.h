#pragma once
/*
 * Socket buffers: one linear data area per buffer (no fragments), and the
 * locked queues that carry them. Every buffer is counted: a module that
 * exits with buffers it allocated or was handed still alive is reported.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/types.h>

struct net_device;
struct sock;

#define NET_SKB_PAD 32
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1

struct sk_buff {
	/* First, as in sk_buff_head: the queue links. */
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	/* The socket that sent it, charged until the destructor runs. */
	struct sock *sk;
	void (*destructor)(struct sk_buff *skb);
	char cb[48];
	unsigned int len;
	unsigned int data_len;
	unsigned int truesize;
	__be16 protocol;
	u8 pkt_type;
	u8 ip_summed;
	u16 mac_header;
	u16 network_header;
	unsigned char *head;
	unsigned char *data;
	unsigned char *tail;
	unsigned char *end;
	/* Who answers for the buffer: a module token and a code address in it. */
	const void *vesk_owner;
	const void *vesk_owner_fn;
};

struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};

/* The caller answers for what it allocates, until it hands the buffer on. */
struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp);
struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int len);
struct sk_buff *dev_alloc_skb(unsigned int len);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
#define dev_kfree_skb(skb) consume_skb(skb)
#define dev_kfree_skb_any(skb) kfree_skb(skb)
#define dev_consume_skb_any(skb) consume_skb(skb)
/* Hands a buffer to the code at fn (a module's, or the core's when null). */
void vesk_skb_set_owner(struct sk_buff *skb, const void *fn);
/* Buffers alive now, for tests of the core. */
size_t vesk_skbs_alive(void);

void *skb_put(struct sk_buff *skb, unsigned int len);
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *p = skb_put(skb, len);
	memcpy(p, data, len);
	return p;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *p = skb_put(skb, len);
	memset(p, 0, len);
	return p;
}
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_reserve(struct sk_buff *skb, int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb) { return (int)(skb->end - skb->tail); }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
/* Everything is linear here: nothing to pull in. */
static inline int skb_linearize(struct sk_buff *skb) { return skb_is_nonlinear(skb) ? -ENOMEM : 0; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }

/* Queues: the locked forms take the queue's lock with interrupts saved. */
static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
#define skb_queue_head_init(list)                    \
	do {                                         \
		spin_lock_init(&(list)->lock);       \
		__skb_queue_head_init(list);         \
	} while (0)
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return READ_ONCE(list->qlen); }
static inline bool skb_queue_empty(const struct sk_buff_head *list) { return list->next == (const struct sk_buff *)list; }
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *skb);
void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *skb);
struct sk_buff *__skb_dequeue(struct sk_buff_head *list);
void __skb_queue_purge(struct sk_buff_head *list);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *skb);
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *skb);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
