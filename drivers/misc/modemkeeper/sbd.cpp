// The SBD area the AP builds for the modem on its init-start command, and the
// INIT_END data block.
#include <linux/device.h>
#include <linux/io.h>
#include <linux/kernel.h>

#include "modemkeeper.h"

// These are offsets inside the SBD area: the header, the link table, the ring descriptors, the
// index block, the address and size arrays, then the ring buffers from 0x10000.
#define SBD_HDR 0x800
#define SBD_INDEX_BLOCK 0xf0c
#define SBD_TABLE 0x80c
#define SBD_DESC 0xa0c
#define SBD_ARRAYS 0xf5c
#define SBD_BUFFERS 0x10000


// Each entry gives a channel, a packet flag, a zero-copy flag, and the slot count and buffer size
// for uplink [0] and downlink [1]. Link 8 is a packet link; link 9 is packet and zero-copy, and
// its downlink buffer size is only 8.
const struct cp_link cp_links[CP_NR_LINKS] = {
	{0x23, 0, 0, 0, {16, 16}, {2048, 2048}},   {0xeb, 0, 0, 0, {16, 32}, {4096, 4096}},
	{0xec, 0, 0, 0, {16, 32}, {4096, 4096}},   {0xf5, 0, 0, 0, {16, 512}, {2048, 2048}},
	{0x01, 0, 0, 0, {32, 64}, {2048, 2048}},   {0x19, 0, 0, 0, {16, 16}, {2048, 2048}},
	{0x1c, 0, 0, 0, {16, 128}, {2048, 2048}},  {0xf4, 0, 0, 0, {16, 32}, {2048, 2048}},
	{0x0a, 1, 0, 0, {256, 256}, {2048, 2048}}, {0x0b, 1, 1, 0, {512, 1024}, {2048, 8}},
};

static void sbd_w32(struct cp_dev *cp, u32 off, u32 v)
{
	writel(v, cp->mem + CP_SBD_BASE + off);
}

static void sbd_w16(struct cp_dev *cp, u32 off, u16 v)
{
	writew(v, cp->mem + CP_SBD_BASE + off);
}

void cp_sbd_build(struct cp_dev *cp)
{
	u32 b = SBD_BUFFERS, a = SBD_ARRAYS;
	int i, d;
	u32 j;

	memset_io(cp->mem + CP_SBD_BASE + SBD_HDR, 0, SBD_BUFFERS - SBD_HDR);
	sbd_w32(cp, SBD_HDR, 1);
	sbd_w32(cp, SBD_HDR + 4, CP_NR_LINKS);
	sbd_w32(cp, SBD_HDR + 8, SBD_INDEX_BLOCK);

	for (i = 0; i < CP_NR_LINKS; i++) {
		for (d = 0; d < 2; d++) {
			struct cp_ring *rg = &cp->rings[i][d];
			u16 n = cp_links[i].slots[d], s = cp_links[i].buf_size[d];
			// Each link takes 40 bytes of descriptor space, 20 per direction.
			u32 desc = SBD_DESC + 40 * i + 20 * d;

			rg->slots = n;
			rg->buf_size = s;
			rg->buf = b;
			rg->addr = a;
			rg->size = a + 4 * n;
			// Indexes take 2 bytes per link, and write indexes sit 0x14 after read indexes. For
			// example, link 3's downlink rp is at 0xf3a and its wp at 0xf4e.
			rg->rp = SBD_INDEX_BLOCK + 2 * i + 40 * d;
			rg->wp = SBD_INDEX_BLOCK + 0x14 + 2 * i + 40 * d;
			rg->rx_total = 0;
			rg->rx_got = 0;
			for (j = 0; j < n; j++) {
				sbd_w32(cp, a + 4 * j, b + j * s);
				sbd_w32(cp, a + 4 * n + 4 * j, 0);
			}
			sbd_w16(cp, desc + 0, cp_links[i].ch);
			sbd_w16(cp, desc + 2, 0);
			sbd_w16(cp, desc + 4, d);
			sbd_w16(cp, desc + 6, 1);
			sbd_w32(cp, desc + 8, CP_DOORBELL);
			sbd_w16(cp, desc + 12, n);
			sbd_w16(cp, desc + 14, i);
			sbd_w16(cp, desc + 16, s);
			sbd_w16(cp, desc + 18, 0);
			sbd_w32(cp, SBD_TABLE + 16 * i + 8 * d, desc);
			sbd_w32(cp, SBD_TABLE + 16 * i + 8 * d + 4, a);
			// Example: link 0's uplink (16 slots of 2048) takes buffers 0x10000-0x18000 and arrays
			// 0xf5c-0xfdc.
			b += n * s;
			a += 8 * n;
		}
	}

	// With modem_spare mapped, link 9's downlink entries are rewritten as 8-byte addresses
	// ZC_STRIDE apart. Its rp starts at slots-1 and its wp at 0. The pktproc header gets its
	// CP-side addresses and zeroed indexes.
	if (cp->spare) {
		struct cp_ring *zc = &cp->rings[CP_ZC_LINK][1];

		for (j = 0; j < zc->slots; j++)
			writeq(ZC_ADDR0 + j * ZC_STRIDE, cp->mem + CP_SBD_BASE + zc->buf + 8 * j);
		zc->zc_pos = 0;
		sbd_w16(cp, zc->rp, zc->slots - 1);
		sbd_w16(cp, zc->wp, 0);
		memset_io(cp->spare + PKTPROC_RING, 0, PKTPROC_DESCS * PKTPROC_DESC_SIZE);
		writel(PKTPROC_CP_BASE + PKTPROC_RING, cp->spare + PKTPROC_RING_ADDR);
		writel(PKTPROC_DESCS, cp->spare + PKTPROC_COUNT);
		writel(PKTPROC_CP_DATA, cp->spare + PKTPROC_DATA_ADDR);
		writel(0, cp->spare + PKTPROC_FORE);
		writel(0, cp->spare + PKTPROC_REAR);
	}
	// All layout writes must reach memory before the caller signals the modem.
	mb();
	dev_info(cp->dev, "SBD: %zu links, desc end %u, buffers end %u\n", (size_t)CP_NR_LINKS, a, b);
}

void cp_write_init_end_data(struct cp_dev *cp)
{
	static const char names[5][4] = {"CT0", "CL0", "CL1", "MIF", "INT"};
	u32 i, w0, w1;

	// Writes five 8-byte records at 0x28-0x4f: a 4-byte name, then a value that is 4 for the first
	// and 0 for the rest.
	for (i = 0; i < 5; i++) {
		memcpy_toio(cp->mem + CP_SBD_BASE + 0x28 + 8 * i, names[i], 4);
		sbd_w32(cp, 0x2c + 8 * i, i == 0 ? 4 : 0);
	}
	if (cp->win) {
		w0 = readl(cp->win);
		w1 = readl(cp->win + 4);
		sbd_w16(cp, 0x7f8, 0xedac);
		sbd_w16(cp, 0x7fa, 0);
		// Joins the high half of the first word with the second's low bits, for example w0
		// 0x12345678 and w1 0xabcd give 0x0bcd1234.
		sbd_w32(cp, 0x7fc, ((w1 << 16) | (w0 >> 16)) & 0x0fffffff);
	}
	wmb();
}
