// Socket buffers and their queues, as drivers use them.
#include "kernel_fixture.h"

#include <linux/skbuff.h>

#include <cstring>

namespace {

using vesk::test::KernelTest;

class SocketBuffers : public KernelTest {};

TEST_F(SocketBuffers, PutPullAndReserveMoveTheData)
{
	// Counting the live buffers first lets the test check that the one free returns the count
	// exactly to this value, whatever earlier tests left alive.
	size_t alive = vesk_skbs_alive();
	struct sk_buff *skb = netdev_alloc_skb(nullptr, 100);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(vesk_skbs_alive(), alive + 1);
	// A fresh buffer starts with NET_SKB_PAD bytes of headroom and exactly the 100 requested bytes
	// of tailroom.
	EXPECT_EQ(skb_headroom(skb), (unsigned)NET_SKB_PAD);
	EXPECT_EQ(skb_tailroom(skb), 100);
	skb_put_data(skb, "0123456789", 10);
	EXPECT_EQ(skb->len, 10u);
	// Pulling 11 bytes from a 10-byte buffer fails with nullptr and leaves len unchanged.
	EXPECT_EQ(skb_pull(skb, 11), nullptr);
	EXPECT_EQ(skb->len, 10u);
	// A successful pull returns the new data start, so after dropping 4 of the 10 bytes the
	// remaining 6 are "456789".
	EXPECT_EQ(std::memcmp(skb_pull(skb, 4), "456789", 6), 0);
	EXPECT_EQ(skb->len, 6u);
	skb_reset_network_header(skb);
	EXPECT_EQ(skb_network_header(skb), skb->data);
	EXPECT_EQ(skb_linearize(skb), 0);
	kfree_skb(skb);
	EXPECT_EQ(vesk_skbs_alive(), alive);
}

TEST_F(SocketBuffers, QueuesKeepOrderAndPurgeFrees)
{
	size_t alive = vesk_skbs_alive();
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	// c goes in at the head, so the queue order becomes c, a, b.
	struct sk_buff *a = alloc_skb(4, GFP_KERNEL), *b = alloc_skb(4, GFP_KERNEL), *c = dev_alloc_skb(4);
	skb_queue_tail(&q, a);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, c);
	EXPECT_EQ(skb_queue_len(&q), 3u);
	EXPECT_EQ(skb_peek(&q), c);
	EXPECT_EQ(skb_dequeue(&q), c);
	EXPECT_EQ(skb_dequeue(&q), a);
	consume_skb(c);
	consume_skb(a);
	// Only b is still queued, and the purge frees it; that is what brings the live count back to
	// its starting value.
	EXPECT_EQ(skb_queue_len(&q), 1u);
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(vesk_skbs_alive(), alive);
}

TEST_F(SocketBuffers, FreeingABufferStillQueuedOrTwiceIsReported)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	struct sk_buff *a = alloc_skb(4, GFP_KERNEL);
	skb_queue_tail(&q, a);
	// a is still linked on q, so this free is reported as a bug under the "skb" tag, which
	// take_bugs then collects.
	kfree_skb(a);
	auto bugs = take_bugs("skb");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "free of a socket buffer still on a queue");
	// A second free of the same pointer is reported with a different message.
	kfree_skb(a);
	bugs = take_bugs("skb");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "free of a socket buffer that is not alive");
}

} // namespace
