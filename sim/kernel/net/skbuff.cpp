// Socket buffers: a head allocation holding the data, and a record of who
// answers for each live buffer so that a module's exit can be checked.
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/slab.h>

#include "core/caller.h"
#include "core/kernel.h"
#include "core/module_context.h"
#include "module/leftovers.h"
#include "net_internal.h"

#include <cstdio>
#include <vector>

namespace vesk::net {

// Each kernel holds a single SkbArea, and it is reached through its area table; this set of live
// buffers is the one that alloc, free and the module check all share.
SkbArea &skbs()
{
	return Kernel::get().area<SkbArea>();
}

// Any buffer still alive here gets freed directly with kfree, not through skb_free, so no
// destructor runs and no bug is reported. The set is copied and emptied before the frees start.
void SkbArea::late_shutdown()
{
	// What is left belongs to no one any more; each exit was checked.
	std::vector<sk_buff *> left(live.begin(), live.end());
	live.clear();
	for (auto *skb : left) {
		kfree(skb->head);
		kfree(skb);
	}
}

} // namespace vesk::net

namespace {

// Allocates a zeroed record and a separate head of size bytes, with data and tail at the head and
// end at head plus size. For size 64, truesize is 64 plus sizeof(struct sk_buff). The owner token
// and the caller address are stored so that skbs_left_by_module can later name the code that still
// holds the buffer.
struct sk_buff *skb_alloc(unsigned int size, gfp_t gfp, const void *caller)
{
	auto *skb = static_cast<struct sk_buff *>(kzalloc(sizeof(struct sk_buff), gfp));
	if (!skb)
		return nullptr;
	// A zero size still allocates one byte, but end stays equal to head, so the buffer has no
	// room.
	skb->head = static_cast<unsigned char *>(kmalloc(size ? size : 1, gfp));
	if (!skb->head) {
		kfree(skb);
		return nullptr;
	}
	skb->data = skb->tail = skb->head;
	skb->end = skb->head + size;
	skb->truesize = size + (unsigned int)sizeof(struct sk_buff);
	skb->vesk_owner = vesk::current_module_token();
	skb->vesk_owner_fn = caller;
	vesk::net::skbs().live.insert(skb);
	return skb;
}

void skb_free(struct sk_buff *skb)
{
	if (!skb)
		return;
	// An unknown or already freed pointer is not in the live set, so it is reported and left
	// untouched instead of being freed twice.
	if (!vesk::net::skbs().live.erase(skb)) {
		vesk::report_bug("skb", "free of a socket buffer that is not alive");
		return;
	}
	// This is only reported and the free goes on, so a buffer that is still linked leaves dangling
	// neighbours on its queue.
	if (skb->next || skb->prev)
		vesk::report_bug("skb", "free of a socket buffer still on a queue");
	if (skb->destructor)
		skb->destructor(skb);
	kfree(skb->head);
	kfree(skb);
}

[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int len, const char *what)
{
	char text[160];
	snprintf(text, sizeof(text), "skb_%s: len %u, data %u, room %u", what, len, skb->len,
		 (unsigned int)(skb->end - skb->tail));
	vesk::report_bug("skb", text);
	BUG();
}

} // namespace

struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp)
{
	// The return address is the code that called alloc_skb, and it is recorded as the buffer's
	// holder.
	return skb_alloc(size, gfp, __builtin_return_address(0));
}

// Adds NET_SKB_PAD to len and reserves it as headroom. For len 1500 this leaves 1500 bytes of
// tailroom and NET_SKB_PAD bytes for skb_push to place headers in front.
static struct sk_buff *netdev_alloc(struct net_device *dev, unsigned int len, gfp_t gfp, const void *caller)
{
	struct sk_buff *skb = skb_alloc(len + NET_SKB_PAD, gfp, caller);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp)
{
	return netdev_alloc(dev, len, gfp, __builtin_return_address(0));
}

struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int len)
{
	return netdev_alloc(dev, len, GFP_ATOMIC, __builtin_return_address(0));
}

struct sk_buff *dev_alloc_skb(unsigned int len)
{
	return netdev_alloc(nullptr, len, GFP_ATOMIC, __builtin_return_address(0));
}

// kfree_skb and consume_skb take the same path, with no accounting that tells a drop from a normal
// consume.
void kfree_skb(struct sk_buff *skb)
{
	skb_free(skb);
}

void consume_skb(struct sk_buff *skb)
{
	skb_free(skb);
}

// Clears the module token and keeps only fn, so later ownership checks see only this function.
void vesk_skb_set_owner(struct sk_buff *skb, const void *fn)
{
	skb->vesk_owner = nullptr;
	skb->vesk_owner_fn = fn;
}

size_t vesk_skbs_alive(void)
{
	return vesk::net::skbs().live.size();
}

// Returns the old tail, where the caller writes len bytes. Growing past end stops the kernel
// through skb_panic.
void *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tail = skb->tail;
	if (len > (unsigned int)(skb->end - skb->tail))
		skb_panic(skb, len, "over_panic");
	skb->tail += len;
	skb->len += len;
	return tail;
}

// Moves data back into the headroom and returns the new start. Pushing more than the headroom
// stops the kernel.
void *skb_push(struct sk_buff *skb, unsigned int len)
{
	if (len > skb_headroom(skb))
		skb_panic(skb, len, "under_panic");
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

// Pulling more than len returns nullptr and leaves the buffer unchanged. Otherwise it returns the
// new data start.
void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	skb->len -= len;
	skb->data += len;
	return skb->data;
}

// Moves data and tail together, so len is unchanged and only the headroom grows.
void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

// Only shrinks the buffer. A len at or above the current length changes nothing.
void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len > len) {
		skb->len = len;
		skb->tail = skb->data + len;
	}
}

// The list head serves as the sentinel node of a circular doubly linked list, so an empty list
// points at itself and needs no special case here.
void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *skb)
{
	auto *head = reinterpret_cast<struct sk_buff *>(list);
	skb->next = head;
	skb->prev = list->prev;
	list->prev->next = skb;
	list->prev = skb;
	list->qlen++;
}

void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *skb)
{
	auto *head = reinterpret_cast<struct sk_buff *>(list);
	skb->prev = head;
	skb->next = list->next;
	list->next->prev = skb;
	list->next = skb;
	list->qlen++;
}

// Clears next and prev on the removed buffer so that skb_free's still-on-a-queue check stays
// quiet.
struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);
	if (!skb)
		return nullptr;
	skb->next->prev = skb->prev;
	skb->prev->next = skb->next;
	skb->next = skb->prev = nullptr;
	list->qlen--;
	return skb;
}

void __skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(list)))
		kfree_skb(skb);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *skb)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_tail(list, skb);
	spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *skb)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_head(list, skb);
	spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	unsigned long flags;
	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = __skb_dequeue(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}

// The lock is taken once per dequeue and is not held across kfree_skb, so destructors run unlocked
// and other users may add to the list while it drains.
void skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;
	while ((skb = skb_dequeue(list)))
		kfree_skb(skb);
}

namespace vesk {
// Gathers the buffers the module owns before erasing any, because erasing during the walk would
// break the set iteration. The "first" buffer in the message follows the unordered set's order.
// Three buffers give "3 socket buffers alive, first of N bytes, held by" plus the symbol. The
// buffers are then freed without their destructors.
std::vector<std::string> skbs_left_by_module(const ModuleSpan &mod)
{
	std::vector<std::string> left;
	std::vector<sk_buff *> doomed;
	for (auto *skb : net::skbs().live)
		if (mod.owns(skb->vesk_owner, skb->vesk_owner_fn))
			doomed.push_back(skb);
	if (doomed.empty())
		return left;
	left.push_back(std::to_string(doomed.size()) + " socket buffer" + (doomed.size() == 1 ? "" : "s") +
		       " alive, first of " + std::to_string(doomed.front()->len) + " bytes, held by " +
		       symbolize(doomed.front()->vesk_owner_fn));
	// Their queues went with the module; nothing reaches them any more.
	for (auto *skb : doomed) {
		net::skbs().live.erase(skb);
		kfree(skb->head);
		kfree(skb);
	}
	return left;
}
} // namespace vesk
