// SPDX-License-Identifier: GPL-2.0
/*
 * IPC with the DSP firmware: one queue block per direction in the firmware's
 * DRAM (16 slots and a ring of length-prefixed entries each), SGI 15 of the
 * ABOX GIC as the doorbell both ways, and the handler for what the firmware
 * sends.
 */
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/sched/clock.h>
#include <linux/string.h>

#include "abox.h"

// Moves fixed-size messages between the AP and the DSP through two queue blocks in the firmware's
// DRAM, one per direction, each holding a slot array with read and write indexes and a byte ring
// that carries the message bodies. abox_fw_send writes a ring entry and a slot under ipc_lock,
// publishes the new write index and then rings SGI 15 through GICD_SGIR. The DSP's doorbell
// arrives in abox_gic_irq, which drains the receive block in abox_ipc_drain and hands each message
// to abox_ipc_handle. Replies from the handler go back out through abox_fw_send.
#define IPC_TX_BLOCK 0x850000
#define IPC_RX_BLOCK 0x854000
#define IPC_BLOCK_BYTES 0x4000
#define IPC_RD_IDX 0x000
#define IPC_WR_IDX 0x004
#define IPC_SLOT0 0x008
#define IPC_SLOTS 16
#define IPC_SLOT_BYTES 56
#define IPC_RING_RD 0x388
#define IPC_RING_WR 0x38C
#define IPC_RING_SIZE_WORD 0x390
#define IPC_RING 0x394
// Bytes in each ring, stored in IPC_RING_SIZE_WORD by abox_ipc_reset; every offset into the ring
// is reduced modulo this value.
#define IPC_RING_SIZE 15468
#define IPC_ENTRY_BYTES (4 + ABOX_IPC_MSG_BYTES)
/* An entry starting past here would run over the ring's end. */
#define IPC_LAST_ENTRY (IPC_RING_SIZE - IPC_ENTRY_BYTES)
// abox_fw_send_retry makes this many attempts with 1 to 2 ms of sleep between them, so it gives up
// after roughly 49 to 98 ms asleep.
#define IPC_SEND_TRIES 50
/* Interrupts acknowledged per call of the handler: a stuck line cannot hold the CPU. */
#define ABOX_GIC_MAX_ACKS 64

#define GICC_CTLR 0x0000
#define GICC_PMR 0x0004
#define GICC_IAR 0x000C
#define GICC_EOIR 0x0010
#define GICC_DIR 0x1000
#define GICD_CTLR 0x0000
#define GICD_IGROUPR(n) (0x0080 + 4 * (n))
#define GICD_ISENABLER2 0x0108
#define GICD_IPRIORITYR(n) (0x0400 + 4 * (n))
#define GICD_ITARGETSR_94 0x085E
#define GICD_SGIR 0x0F00
#define GIC_SPURIOUS 1020
#define GIC_IRQ_IPC 15
#define GIC_IRQ_WATCHDOG 94
#define GIC_SGI15_TO_DSP 0x0001000F
#define PLL_AUD0_HZ 0x46500000

static u8 *ipc_block(struct abox_data *abox, bool tx)
{
	// tx is the block the AP writes and the DSP reads; rx is the reverse, read by abox_ipc_drain.
	return (u8 *)abox->dram + (tx ? IPC_TX_BLOCK : IPC_RX_BLOCK);
}

static u32 ipc_get(const u8 *block, u32 off)
{
	/* Shared with the DSP: every access goes to memory. */
	return le32_to_cpu((__le32) * (const volatile u32 *)(block + off));
}

// Stores v little-endian through a volatile pointer, so the compiler neither merges nor drops the
// store.
static void ipc_set(u8 *block, u32 off, u32 v)
{
	*(volatile u32 *)(block + off) = (u32)cpu_to_le32(v);
}

void abox_ipc_reset(struct abox_data *abox)
{
	for (bool tx : {true, false}) {
		// Zeroing sets both slot indexes and both ring offsets to 0, so each queue starts empty.
		memset(ipc_block(abox, tx), 0, IPC_BLOCK_BYTES);
		ipc_set(ipc_block(abox, tx), IPC_RING_SIZE_WORD, IPC_RING_SIZE);
	}
	// Orders the clearing and size stores before any store the caller makes after return.
	wmb();
}

// Two separate reads taken without ipc_lock, so a send may land between them.
void abox_ipc_indexes(struct abox_data *abox, bool tx, u32 *rd, u32 *wr)
{
	*rd = ipc_get(ipc_block(abox, tx), IPC_RD_IDX);
	*wr = ipc_get(ipc_block(abox, tx), IPC_WR_IDX);
}

void abox_gic_init(struct abox_data *abox)
{
	// A mask of 0xFF lets every priority through the CPU interface.
	writel(0xFF, (u8 __iomem *)abox->gicc + GICC_PMR);
	writel(3, (u8 __iomem *)abox->gicd + GICD_CTLR);
	// Forty registers of four priority bytes cover interrupts 0 to 159.
	for (int n = 0; n < 40; n++)
		writel(0x10101010, (u8 __iomem *)abox->gicd + GICD_IPRIORITYR(n));
	writel(3, (u8 __iomem *)abox->gicc + GICC_CTLR);
	writel(1, (u8 __iomem *)abox->gicd + GICD_CTLR);
	// Puts interrupts 0 to 127 in group 0.
	for (int n = 0; n < 4; n++)
		writel(0, (u8 __iomem *)abox->gicd + GICD_IGROUPR(n));
	/* The watchdog goes to the AP's CPU interface. */
	writeb(4, (u8 __iomem *)abox->gicd + GICD_ITARGETSR_94);
	// Interrupt 94 is bit 30 of the third set-enable register.
	writel(BIT(GIC_IRQ_WATCHDOG - 64), (u8 __iomem *)abox->gicd + GICD_ISENABLER2);
}

// Returns -EBUSY at once when either the ring or the slot array is full; it waits only on
// ipc_lock, so the interrupt handler can call it.
int abox_fw_send(struct abox_data *abox, const struct abox_ipc_msg *msg, u32 arg0, u32 arg1)
{
	u8 *b = ipc_block(abox, true);
	unsigned long flags;
	u32 entry;

	spin_lock_irqsave(&abox->ipc_lock, flags);
	u32 rd_off = ipc_get(b, IPC_RING_RD), wr_off = ipc_get(b, IPC_RING_WR);
	u32 rd = ipc_get(b, IPC_RD_IDX), wr = ipc_get(b, IPC_WR_IDX);
	bool room;
	// Read offset ahead of the write offset: the free space is the gap. Example: rd_off 300 and
	// wr_off 100 leave 200 bytes, enough only if IPC_ENTRY_BYTES is at most 200.
	if (rd_off > wr_off) {
		room = rd_off - wr_off >= IPC_ENTRY_BYTES;
		entry = wr_off;
	} else if (wr_off <= IPC_LAST_ENTRY) {
		// A whole entry fits before the ring's end; equal offsets mean an empty ring.
		room = true;
		entry = wr_off;
	} else {
		// The entry would cross the end, so it starts at 0 instead and needs rd_off bytes of room
		// there; the tail bytes stay unused.
		room = rd_off >= IPC_ENTRY_BYTES;
		entry = 0;
	}
	// One slot always stays free, so at most 15 messages wait: wr 15 with rd 0 counts as full.
	if (!room || (wr + 1) % IPC_SLOTS == rd) {
		spin_unlock_irqrestore(&abox->ipc_lock, flags);
		dev_err_ratelimited(abox->dev, "IPC tx queue full\n");
		return -EBUSY;
	}

	u8 *ring = b + IPC_RING;
	// A ring entry is a length word followed by the message words, the same layout abox_ipc_drain
	// reads.
	ipc_set(ring, entry, ABOX_IPC_MSG_BYTES);
	for (int i = 0; i < ABOX_IPC_MSG_WORDS; i++)
		ipc_set(ring, entry + 4 + 4 * i, msg->w[i]);
	// Wraps to 0 when the entry ends exactly at IPC_RING_SIZE.
	ipc_set(b, IPC_RING_WR, (entry + IPC_ENTRY_BYTES) % IPC_RING_SIZE);

	u8 *slot = b + IPC_SLOT0 + wr * IPC_SLOT_BYTES;
	u64 stamp = local_clock();
	memset(slot, 0, IPC_SLOT_BYTES);
	ipc_set(slot, 0, msg->w[0]);
	ipc_set(slot, 4, msg->w[2]);
	ipc_set(slot, 8, arg0);
	ipc_set(slot, 12, arg1);
	// Slot bytes 20 to 23 point at the ring entry; abox_ipc_drain reads the same field on the
	// receive side.
	ipc_set(slot, 20, entry);
	// The local_clock stamp is split over two words, low half first.
	ipc_set(slot, 40, (u32)stamp);
	ipc_set(slot, 44, (u32)(stamp >> 32));

	/* Entry and slot before the index, the index before the doorbell. */
	mb();
	ipc_set(b, IPC_WR_IDX, (wr + 1) % IPC_SLOTS);
	mb();
	writel(GIC_SGI15_TO_DSP, (u8 __iomem *)abox->gicd + GICD_SGIR);
	spin_unlock_irqrestore(&abox->ipc_lock, flags);
	return 0;
}

int abox_fw_send_retry(struct abox_data *abox, const struct abox_ipc_msg *msg, u32 arg0, u32 arg1)
{
	int ret = -EBUSY;

	// Only -EBUSY is retried; success or any other error returns at once. The sleep means callers
	// must be able to sleep.
	for (int i = 0; i < IPC_SEND_TRIES; i++) {
		if (i)
			usleep_range(1000, 2000);
		ret = abox_fw_send(abox, msg, arg0, arg1);
		if (ret != -EBUSY)
			return ret;
	}
	return ret;
}

int abox_fw_control(struct abox_data *abox, u32 id, u32 value)
{
	struct abox_ipc_msg msg = {};

	// Type in w[0] and command in w[2], the two words abox_fw_send copies into the slot header.
	msg.w[0] = 1;
	msg.w[2] = 0xC1;
	msg.w[3] = 0xAB0C;
	msg.w[4] = id;
	msg.w[6] = value;
	return abox_fw_send_retry(abox, &msg, 0xAB0C, id);
}

/* The call DMA row behind a position request's index: RDMA4 and RDMA7 only. */
static const struct abox_call_dma *abox_pos_dma(u32 index)
{
	// Returns the first read-DMA row with a matching index, or NULL.
	for (const auto &d : abox_call_dmas)
		if (!d.wdma && d.index == index)
			return &d;
	return NULL;
}

static void abox_ipc_handle(struct abox_data *abox, const struct abox_ipc_msg *m, u32 len)
{
	u32 type = m->w[0], cmd = m->w[2];
	struct abox_ipc_msg reply = {};

	if (type == 1 && cmd == 3) {
		// The version is stored before boot_done completes, so a waiter sees it.
		abox->fw_version = m->w[7];
		complete(&abox->boot_done);
	} else if (type == 1 && cmd == 4) {
		reply.w[0] = 1;
		reply.w[2] = 9;
		reply.w[3] = PLL_AUD0_HZ;
		// The non-retrying send is used because this runs from the interrupt handler, where
		// sleeping is not allowed; an -EBUSY is ignored.
		abox_fw_send(abox, &reply, PLL_AUD0_HZ, 0);
	} else if (type == 2 && cmd == 22 && m->w[5] <= 7) {
		u32 index = m->w[5];
		if (m->w[6])
			abox->ack_mask |= BIT(index);
		else
			abox->ack_mask &= ~BIT(index);
		dev_info(abox->dev, "RDMA%u ack %s\n", index, m->w[6] ? "on" : "off");
	} else if (type == 2 && cmd == 18) {
		u32 index = m->w[5];
		const struct abox_call_dma *d = abox_pos_dma(index);
		// Replies only while the firmware has switched acks on for this RDMA.
		if ((index == 4 || index == 7) && d && (abox->ack_mask & BIT(index))) {
			u32 half = 120 * d->channels * d->bits;
			reply.w[0] = 2;
			reply.w[1] = index;
			reply.w[2] = 22;
			reply.w[3] = index;
			// Moves the position half a ring on: with 2 channels of 16 bits half is 3840, so 1000
			// becomes 4840 and 5000 becomes 1160.
			reply.w[4] = (m->w[6] + half) % (2 * half);
			abox_fw_send(abox, &reply, index, 0);
			abox->acks_sent++;
		}
	} else if (type == 3 && cmd == 18) {
		/* WDMA positions need no reply */
	} else {
		dev_info_ratelimited(abox->dev, "fw msg %u/0x%x %08x %08x %08x (%u bytes)\n", type, cmd, m->w[5],
				     m->w[6], m->w[7], len);
	}
}

static void abox_ipc_drain(struct abox_data *abox)
{
	u8 *b = ipc_block(abox, false);
	u8 *ring = b + IPC_RING;

	for (;;) {
		u32 rd = ipc_get(b, IPC_RD_IDX), wr = ipc_get(b, IPC_WR_IDX);
		// Equal indexes mean the firmware has queued nothing more.
		if (rd == wr)
			return;
		/* A write index the queue cannot hold would never meet the read index. */
		if (wr >= IPC_SLOTS) {
			dev_err_ratelimited(abox->dev, "IPC rx write index %u out of range\n", wr);
			return;
		}
		u32 slot = rd % IPC_SLOTS;
		// Reduced modulo the ring size so the length read stays inside the ring.
		u32 entry = ipc_get(b, IPC_SLOT0 + slot * IPC_SLOT_BYTES + 20) % IPC_RING_SIZE;
		u32 len = ipc_get(ring, entry);
		// Orders the slot and length reads before the payload copy.
		rmb();
		struct abox_ipc_msg msg = {};
		// A longer payload is cut to ABOX_IPC_MSG_BYTES; a shorter one leaves the rest of msg
		// zero.
		memcpy(&msg, ring + entry + 4, min_t(u32, len, ABOX_IPC_MSG_BYTES));
		ipc_set(b, IPC_RING_RD, (entry + len + 4) % IPC_RING_SIZE);
		// Ring space and slot are both released before handling; the handler works on the local
		// copy.
		ipc_set(b, IPC_RD_IDX, (slot + 1) % IPC_SLOTS);
		abox->rx_count++;
		abox_ipc_handle(abox, &msg, len);
	}
}

irqreturn_t abox_gic_irq(int irq, void *data)
{
	struct abox_data *abox = (struct abox_data *)data;
	irqreturn_t ret = IRQ_NONE;

	abox_trace(abox, "gic irq");
	for (int n = 0; n < ABOX_GIC_MAX_ACKS; n++) {
		u32 iar = readl((u8 __iomem *)abox->gicc + GICC_IAR);
		// The interrupt ID is in the low 10 bits; IDs from 1020 up mean nothing is pending.
		u32 id = iar & 0x3FF;
		if (id >= GIC_SPURIOUS)
			return ret;
		ret = IRQ_HANDLED;
		writel(iar, (u8 __iomem *)abox->gicc + GICC_EOIR);
		// The full IAR value is written back, CPU ID bits included; SGIs 0 to 15 also get a
		// deactivate.
		if (id < 16)
			writel(iar, (u8 __iomem *)abox->gicc + GICC_DIR);
		if (id == GIC_IRQ_WATCHDOG)
			dev_err_ratelimited(abox->dev, "calliope watchdog (PC 0x%08x)\n", abox_readl(abox, ABOX_DSP_PC));
		else if (id == GIC_IRQ_IPC)
			abox_ipc_drain(abox);
		else
			dev_dbg(abox->dev, "ABOX GIC irq %u\n", id);
	}
	return ret;
}
