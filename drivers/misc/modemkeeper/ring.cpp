// The rings in shared memory: the uplink rule every writer follows, and the
// downlink pass that drains pktproc and the ten downlink rings on each data
// doorbell, reassembling IPC frames for the channel devices.
#include <linux/device.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/unaligned.h>

#include "modemkeeper.h"

#define IPC_FRAME_MIN 4
#define IPC_FRAME_MAX 262144

static u8 __iomem *sbd(struct cp_dev *cp, u32 off)
{
	return cp->mem + CP_SBD_BASE + off;
}

/* A buffer of len bytes at SBD offset off, wholly inside the AP's window. */
static bool cp_in_window(u32 off, u32 len)
{
	return off <= CP_SBD_WINDOW && len <= CP_SBD_WINDOW - off;
}

/*
 * Stores one frame or packet into the uplink ring of link; the caller holds
 * the link's lock. The address entry lives in shared memory: one that would
 * put the frame outside the window makes the ring dirty.
 */
int cp_ul_put(struct cp_dev *cp, unsigned int link, const void *data, u32 len, u32 size_word)
{
	struct cp_ring *rg = &cp->rings[link][CP_UL];
	u32 n = rg->slots, rp, wp, addr;

	if (!n)
		return -EIO;
	rp = readw(sbd(cp, rg->rp));
	wp = readw(sbd(cp, rg->wp));
	if (rp >= n || wp >= n)
		return -EIO;
	if ((wp + 1) % n == rp)
		return -EAGAIN;
	addr = readl(sbd(cp, rg->addr + 4 * wp));
	if (!cp_in_window(addr, len))
		return -EIO;
	memcpy_toio(sbd(cp, addr), data, len);
	writel(size_word, sbd(cp, rg->size + 4 * wp));
	wmb();
	writew((u16)((wp + 1) % n), sbd(cp, rg->wp));
	wmb();
	cp_send_msg(cp, CP_DOORBELL);
	return 0;
}

/* A slot is free on the uplink ring of link (a dirty ring has none). */
bool cp_ul_has_room(struct cp_dev *cp, unsigned int link)
{
	struct cp_ring *rg = &cp->rings[link][CP_UL];
	u32 n = rg->slots, rp, wp;

	if (!n)
		return false;
	rp = readw(sbd(cp, rg->rp));
	wp = readw(sbd(cp, rg->wp));
	return rp < n && wp < n && (wp + 1) % n != rp;
}

static u32 ipc_header_len(u8 cfg)
{
	switch (cfg & 3) {
	case 2:
		return 6;
	case 3:
		return 5;
	default:
		return 4;
	}
}

static void cp_rx_reset(struct cp_ring *rg)
{
	kfree(rg->rx_buf);
	rg->rx_buf = NULL;
	rg->rx_total = 0;
	rg->rx_got = 0;
}

/* A complete frame: to its channel's queue, or counted as dropped. */
static void cp_deliver(struct cp_dev *cp, struct cp_ring *rg)
{
	const u8 *f = rg->rx_buf;
	struct cp_iod *iod;
	struct sk_buff *skb;
	u32 hlen;

	if (!f) {
		cp->rx_dropped++;
		goto out;
	}
	cp->rx_frames++;
	iod = cp_iod_by_ch(cp, f[1]);
	if (!iod) {
		cp->rx_dropped++;
		goto out;
	}
	hlen = ipc_header_len(f[0]);
	if (!atomic_read(&iod->opens) || rg->rx_total < hlen || !cp_iod_has_room(iod, rg->rx_total - hlen)) {
		cp->rx_dropped++;
		goto out;
	}
	if ((f[0] & 3) == 3)
		dev_warn_ratelimited(cp->dev, "ch %u multi-frame ctl 0x%02x\n", f[1], f[4]);
	skb = alloc_skb(rg->rx_total - hlen, GFP_KERNEL);
	if (!skb) {
		cp->rx_dropped++;
		goto out;
	}
	skb_put_data(skb, f + hlen, rg->rx_total - hlen);
	cp_iod_queue(iod, skb);
out:
	cp_rx_reset(rg);
}

static void cp_reassemble(struct cp_dev *cp, unsigned int link, struct cp_ring *rg, u32 addr, u32 len)
{
	u8 hdr[6] = {};
	u32 n;

	if (!rg->rx_total) {
		if (len < IPC_FRAME_MIN)
			return;
		memcpy_fromio(hdr, sbd(cp, addr), min_t(u32, len, sizeof(hdr)));
		rg->rx_total = (hdr[0] & 3) == 2 ? get_unaligned_le32(hdr + 2) : get_unaligned_le16(hdr + 2);
		if (hdr[0] < 0xf8 || rg->rx_total < IPC_FRAME_MIN || rg->rx_total > IPC_FRAME_MAX) {
			dev_err_ratelimited(cp->dev, "ring %u bad frame %6ph\n", link, hdr);
			rg->rx_total = 0;
			return;
		}
		kfree(rg->rx_buf);
		rg->rx_got = 0;
		rg->rx_buf = (u8 *)kmalloc(rg->rx_total, GFP_KERNEL);
	}
	n = min_t(u32, len, rg->rx_total - rg->rx_got);
	if (rg->rx_buf)
		memcpy_fromio(rg->rx_buf + rg->rx_got, sbd(cp, addr), n);
	rg->rx_got += len;
	if (rg->rx_got >= rg->rx_total)
		cp_deliver(cp, rg);
}

static bool cp_dl_indices(struct cp_dev *cp, unsigned int link, u32 *rp, u32 *wp)
{
	struct cp_ring *rg = &cp->rings[link][CP_DL];

	*rp = readw(sbd(cp, rg->rp));
	*wp = readw(sbd(cp, rg->wp));
	if (*rp < rg->slots && *wp < rg->slots)
		return true;
	dev_err_ratelimited(cp->dev, "ring %u DL dirty rp %u wp %u\n", link, *rp, *wp);
	return false;
}

static void cp_rx_ring(struct cp_dev *cp, unsigned int link)
{
	struct cp_ring *rg = &cp->rings[link][CP_DL];
	u32 rp, wp, len, addr;

	if (!cp_dl_indices(cp, link, &rp, &wp))
		return;
	while (rp != wp) {
		rmb();
		len = readl(sbd(cp, rg->size + 4 * rp));
		addr = readl(sbd(cp, rg->addr + 4 * rp));
		if (len <= rg->buf_size && cp_in_window(addr, len)) {
			cp_reassemble(cp, link, rg, addr, len);
		} else {
			dev_err_ratelimited(cp->dev, "ring %u slot %u bad len %u\n", link, rp, len);
			/* The rest of a frame must not be spliced onto its start. */
			if (rg->rx_total) {
				cp->rx_dropped++;
				cp_rx_reset(rg);
			}
		}
		mb();
		rp = (rp + 1) % rg->slots;
		writew((u16)rp, sbd(cp, rg->rp));
	}
}

static void cp_rx_ps_ring(struct cp_dev *cp, unsigned int link)
{
	struct cp_ring *rg = &cp->rings[link][CP_DL];
	u32 rp, wp, size, len, addr;

	if (!cp_dl_indices(cp, link, &rp, &wp))
		return;
	while (rp != wp) {
		rmb();
		size = readl(sbd(cp, rg->size + 4 * rp));
		addr = readl(sbd(cp, rg->addr + 4 * rp));
		len = size & 0xffff;
		if (len <= rg->buf_size && addr < CP_SBD_WINDOW - len)
			cp_ps_deliver(cp, size >> 16, sbd(cp, addr), len);
		else
			dev_err_ratelimited(cp->dev, "ring %u slot %u bad %#x @%#x\n", link, rp, size, addr);
		mb();
		rp = (rp + 1) % rg->slots;
		writew((u16)rp, sbd(cp, rg->rp));
	}
}

/* Link 9 downlink: each slot names a buffer in modem_spare, re-armed once taken. */
static void cp_rx_zc_ring(struct cp_dev *cp, unsigned int link)
{
	struct cp_ring *rg = &cp->rings[link][CP_DL];
	u32 n = rg->slots, c = rg->zc_pos, w, r, size;

	w = readw(sbd(cp, rg->wp));
	if (c >= n || w >= n)
		return;
	while (c != w) {
		rmb();
		size = readl(sbd(cp, rg->size + 4 * c));
		if ((size & 0xffff) <= ZC_MAX)
			cp_ps_deliver(cp, size >> 16, cp->spare + ZC_AREA + c * ZC_STRIDE + ZC_DATA, size & 0xffff);
		else
			dev_err_ratelimited(cp->dev, "ring %u zc slot %u bad %#x\n", link, c, size);
		r = readw(sbd(cp, rg->rp));
		if (r < n) {
			writeq(ZC_ADDR0 + r * ZC_STRIDE, sbd(cp, rg->buf + 8 * r));
			wmb();
			writew((u16)((r + 1) % n), sbd(cp, rg->rp));
		}
		c = (c + 1) % n;
	}
	rg->zc_pos = (u16)c;
}

static void cp_rx_pktproc(struct cp_dev *cp)
{
	u32 fore = readl(cp->spare + PKTPROC_FORE), rear = readl(cp->spare + PKTPROC_REAR);
	u8 __iomem *d;
	u32 addr, len;

	if (fore >= PKTPROC_DESCS || rear >= PKTPROC_DESCS) {
		dev_err_ratelimited(cp->dev, "pktproc dirty fore %u rear %u\n", fore, rear);
		return;
	}
	for (;;) {
		if (rear == fore) {
			fore = readl(cp->spare + PKTPROC_FORE) & (PKTPROC_DESCS - 1);
			if (rear == fore)
				break;
		}
		rmb();
		d = cp->spare + PKTPROC_RING + rear * PKTPROC_DESC_SIZE;
		addr = readl(d);
		len = readw(d + 16);
		if (readb(d + 18) != 0xff) {
			if (addr >= PKTPROC_CP_DATA && (u64)(addr - PKTPROC_CP_BASE) + len <= PKTPROC_DATA_END)
				cp_ps_deliver(cp, readb(d + 18), cp->spare + (addr - PKTPROC_CP_BASE), len);
			else
				dev_err_ratelimited(cp->dev, "pktproc %u bad addr %#x len %u\n", rear, addr, len);
		}
		mb();
		rear = (rear + 1) % PKTPROC_DESCS;
		writel(rear, cp->spare + PKTPROC_REAR);
	}
}

/* One pass on a data doorbell; runs in the interrupt thread only. */
void cp_dl_pass(struct cp_dev *cp)
{
	unsigned int link;

	if (cp->spare)
		cp_rx_pktproc(cp);
	for (link = 0; link < CP_NR_LINKS; link++) {
		if (cp_links[link].zero_copy) {
			if (cp->spare)
				cp_rx_zc_ring(cp, link);
		} else if (cp_links[link].packet) {
			cp_rx_ps_ring(cp, link);
		} else {
			cp_rx_ring(cp, link);
		}
	}
	cp_ps_wake(cp);
}

void cp_rx_free_all(struct cp_dev *cp)
{
	int l, d;

	for (l = 0; l < CP_NR_LINKS; l++)
		for (d = 0; d < 2; d++)
			cp_rx_reset(&cp->rings[l][d]);
}
