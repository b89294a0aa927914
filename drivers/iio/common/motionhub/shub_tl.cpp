/*
 * SSI transactions, TL framing and RPC items between the host and the hub.
 * Everything here runs with io_lock held by the caller.
 */
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/jiffies.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/unaligned.h>

#include "motionhub.h"

// SPI clock for every hub transfer; read-only once the module is loaded.
static unsigned int spi_hz = 1000000;
module_param(spi_hz, uint, 0444);
MODULE_PARM_DESC(spi_hz, "SPI clock (Hz) for hub transfers");

#define SSI_WRITE 0x58 /* 'X' */
#define SSI_READ 0x50  /* 'P' */
#define SSI_HDR 3
// The 3-byte header and the 2-byte accepted count around the data must fit in SHUB_SPI_BUF.
#define SSI_MAX_DATA (SHUB_SPI_BUF - 5)
// 2045 data bytes plus the 3-byte header keep one read at 2048 bytes.
#define SSI_MAX_FETCH 2045
#define SSI_TRIES 3

#define TL_ESC 0xB0
#define TL_START 0x00
#define TL_END 0x01

#define TL_F_ACK 0x01
#define TL_F_REL 0x02
#define TL_F_REL_ACK 0x04
#define TL_F_08 0x08
#define TL_F_10 0x10
#define TL_F_STRAY 0x20
#define TL_F_LEN_HI 0x40
#define TL_F_EXT 0x80
#define TL_EXT_SYNC_ACK 0x01
#define HUB_ACK_EVERY 3

#define TL_CRC_POLY 0x4D

#define AUTOBAUD_LEN 36
#define SYNC_SETTLE_MS 110
#define SYNC_WAIT_MS 500

// Filled by tl_crc_init, which must run before any tl_crc or tl_send.
static u8 tl_crc_table[256];

void tl_crc_init(void)
{
	// MSB-first CRC-8 table for TL_CRC_POLY with no reflection; tl_crc starts at 0 and applies no
	// final xor.
	for (int i = 0; i < 256; i++) {
		u8 c = (u8)i;
		for (int b = 0; b < 8; b++)
			c = (c & 0x80) ? (u8)((c << 1) ^ TL_CRC_POLY) : (u8)(c << 1);
		tl_crc_table[i] = c;
	}
}

u8 tl_crc(const u8 *p, size_t len)
{
	u8 crc = 0;
	while (len--)
		crc = tl_crc_table[crc ^ *p++];
	return crc;
}

static u8 nibble_swap(u8 v)
{
	// Swaps the halves, as 0x3C to 0xC3; both sending and checking apply it to the CRC.
	return (u8)(v << 4 | v >> 4);
}

bool tl_crc_selftest(void)
{
	// Checks the table against a fixed frame body and its known CRC; this only holds after
	// tl_crc_init.
	static const u8 sync_body[] = {0x02, 0x80, 0x03, 0x00, 0x00, 0x00, 0x01};
	return tl_crc(sync_body, sizeof(sync_body)) == 0x1B;
}

static int ssi_transfer(struct shub *sh, size_t len)
{
	struct spi_transfer t = {};
	t.tx_buf = sh->spi_tx;
	t.rx_buf = sh->spi_rx;
	t.len = (unsigned int)len;
	t.speed_hz = spi_hz;
	t.bits_per_word = 8;
	return spi_sync_transfer(sh->spi, &t, 1);
}

static void rx_append(struct shub *sh, const u8 *p, size_t len)
{
	// A chunk that does not fit is dropped whole, never in part.
	if (sh->rx_backlog_len + len > SHUB_RX_BUF) {
		dev_warn_ratelimited(&sh->spi->dev, "rx backlog full, dropping %u\n", (unsigned int)len);
		return;
	}
	memcpy(sh->rx_backlog + sh->rx_backlog_len, p, len);
	sh->rx_backlog_len += (u32)len;
}

static void tl_packet(struct shub *sh, const u8 *p, size_t len);

/* Sends from the receive path land in the backlog; the outer drain takes them. */
static void rx_drain(struct shub *sh)
{
	// rx_busy means this call was made by a send inside tl_packet; its bytes stay in the backlog
	// for the outer loop.
	if (sh->rx_busy)
		return;
	sh->rx_busy = true;
	while (sh->rx_backlog_len) {
		u32 n = sh->rx_backlog_len;
		// Copying to rx_work and emptying the backlog first keeps bytes appended while tl_packet
		// runs from overwriting those being parsed.
		memcpy(sh->rx_work, sh->rx_backlog, n);
		sh->rx_backlog_len = 0;
		tl_packet(sh, sh->rx_work, n);
	}
	sh->rx_busy = false;
}

void shub_rx_bytes(struct shub *sh, const u8 *data, size_t len)
{
	rx_append(sh, data, len);
	rx_drain(sh);
}

int shub_ssi_write(struct shub *sh, const u8 *data, size_t len)
{
	bool done = false;

	if (len > SSI_MAX_DATA)
		return -EMSGSIZE;
	// memmove, as data may already lie inside spi_tx.
	memmove(sh->spi_tx + SSI_HDR, data, len);
	for (int i = 0; i < SSI_TRIES; i++) {
		u16 n = (u16)len;
		sh->spi_tx[0] = SSI_WRITE;
		put_unaligned_le16(n, sh->spi_tx + 1);
		// Two zero bytes after the data clock in the hub's le16 count of bytes it accepted.
		sh->spi_tx[SSI_HDR + n] = 0;
		sh->spi_tx[SSI_HDR + n + 1] = 0;
		int ret = ssi_transfer(sh, n + 5);
		if (ret)
			return ret;
		// In the same transfer the hub sends its own bytes: c is their count, and only the n bytes
		// clocked in the data position are kept.
		u16 c = get_unaligned_le16(sh->spi_rx + 1);
		if (c)
			rx_append(sh, sh->spi_rx + SSI_HDR, min(n, c));
		u16 a = get_unaligned_le16(sh->spi_rx + SSI_HDR + n);
		if (a >= n) {
			done = true;
			break;
		}
		// Fewer than n accepted: the rest moves to the front and is sent again, up to 3 tries; n
		// 100 with a 60 leaves 40 bytes.
		memmove(sh->spi_tx + SSI_HDR, sh->spi_tx + SSI_HDR + a, n - a);
		len = n - a;
	}
	// Bytes gathered over all tries reach the receive path only after the write.
	rx_drain(sh);
	return done ? 0 : -EIO;
}

// Returns the number of bytes taken, 0 when the hub has nothing, or a negative error.
int shub_ssi_read(struct shub *sh)
{
	int ret;

	memset(sh->spi_tx, 0, 3);
	sh->spi_tx[0] = SSI_READ;
	// This 3-byte transfer only learns how many bytes the hub holds.
	ret = ssi_transfer(sh, 3);
	if (ret)
		return ret;
	u16 c = get_unaligned_le16(sh->spi_rx + 1);
	if (!c)
		return 0;
	u16 n = min_t(u16, c, SSI_MAX_FETCH);
	memset(sh->spi_tx, 0, n + 3);
	sh->spi_tx[0] = SSI_READ;
	ret = ssi_transfer(sh, n + 3);
	if (ret)
		return ret;
	// The count in the second reply may be smaller than the first; the smaller one is used.
	u16 m = min(n, get_unaligned_le16(sh->spi_rx + 1));
	rx_append(sh, sh->spi_rx + SSI_HDR, m);
	rx_drain(sh);
	return m;
}

size_t tl_rpc_put_header(u8 *buf, u8 id, size_t len)
{
	buf[0] = id;
	// Lengths up to 127 take one byte, longer ones two big-endian bytes with the top bit set: 300
	// gives 0x81 0x2C and a 3-byte header. tl_rpc decodes the same 15-bit form.
	if (len <= 127) {
		buf[1] = (u8)len;
		return 2;
	}
	buf[1] = (u8)(0x80 | len >> 8);
	buf[2] = (u8)len;
	return 3;
}

size_t tl_rpc_put_item(u8 *buf, u8 id, const u8 *data, size_t len)
{
	size_t i = tl_rpc_put_header(buf, id, len);
	// memmove, as data may overlap buf.
	if (len)
		memmove(buf + i, data, len);
	return i + len;
}

static bool stuff(u8 *out, size_t *pos, u8 b)
{
	// TL_ESC, 0x11 and 0x13 never go out bare; they are sent as TL_ESC plus 0x03, 0x04 or 0x05,
	// which tl_packet reverses. Returns false when the frame buffer is full.
	if (b == TL_ESC || b == 0x11 || b == 0x13) {
		if (*pos + 2 > SHUB_FRAME_BUF)
			return false;
		out[(*pos)++] = TL_ESC;
		out[(*pos)++] = b == TL_ESC ? 0x03 : b == 0x11 ? 0x04 : 0x05;
		return true;
	}
	if (*pos + 1 > SHUB_FRAME_BUF)
		return false;
	out[(*pos)++] = b;
	return true;
}

// Builds one frame: seq, low length byte, flags, then one byte per set flag in bit order, the
// payload and the CRC, all byte-stuffed between ESC START and ESC END. A frame with ext, such as
// the sync, carries neither ack nor stray count.
int tl_send(struct shub *sh, const u8 *payload, size_t len, bool reliable, u16 ext)
{
	u8 hdr[3 + 5 + 1 + 16];
	size_t h = 3, pos = 0;
	u8 flags = 0;

	if (len > TL_MAX_PAYLOAD)
		return -EMSGSIZE;
	hdr[0] = sh->tx_seq;
	hdr[1] = (u8)len;
	// A pending acknowledgement rides on this frame, which also restarts the every-third count
	// kept in tl_frame.
	if (sh->ack_pending && !ext) {
		flags |= TL_F_ACK;
		hdr[h++] = sh->ack_to_send;
		sh->ack_pending = false;
		sh->hub_rel_unacked = 0;
	}
	if (reliable) {
		flags |= TL_F_REL;
		hdr[h++] = sh->rel_seq++;
	}
	if (sh->stray && !ext) {
		flags |= TL_F_STRAY;
		// Bytes seen outside frames are reported, capped at 255, and the count starts again.
		hdr[h++] = (u8)min_t(u32, sh->stray, 255);
		sh->stray = 0;
	}
	if (len >= 256) {
		flags |= TL_F_LEN_HI;
		hdr[h++] = (u8)(len >> 8);
	}
	// The high byte of ext is sent, then one zero byte per set bit of ext: the sync's 0x0300 gives
	// 0x03 and two zeros.
	if (ext) {
		flags |= TL_F_EXT;
		hdr[h++] = (u8)(ext >> 8);
		for (int b = 0; b < 16; b++)
			if (ext & (1u << b))
				hdr[h++] = 0;
	}
	sh->tx_seq++;
	hdr[2] = flags;

	// The CRC covers everything but the sequence byte, as tl_frame checks it, and goes out
	// nibble-swapped.
	u8 crc = tl_crc(hdr + 1, h - 1);
	for (size_t i = 0; i < len; i++)
		crc = tl_crc_table[crc ^ payload[i]];
	crc = nibble_swap(crc);

	u8 *out = sh->frame_buf;
	out[pos++] = TL_ESC;
	out[pos++] = TL_START;
	bool fits = true;
	for (size_t i = 0; fits && i < h; i++)
		fits = stuff(out, &pos, hdr[i]);
	for (size_t i = 0; fits && i < len; i++)
		fits = stuff(out, &pos, payload[i]);
	// The stuffed CRC and the 2-byte end marker must fit as well.
	fits = fits && stuff(out, &pos, crc) && pos + 2 <= SHUB_FRAME_BUF;
	if (!fits)
		return -EMSGSIZE;
	out[pos++] = TL_ESC;
	out[pos++] = TL_END;
	return shub_ssi_write(sh, out, pos);
}

static void tl_rpc(struct shub *sh, const u8 *p, size_t len)
{
	size_t pos = 0;

	// Walks RPC items: id, then a 1- or 2-byte length as tl_rpc_put_header writes it; an item
	// running past the end stops the walk.
	while (len - pos >= 2) {
		u8 id = p[pos];
		size_t n = p[pos + 1], hdr = 2;
		if (n & 0x80) {
			if (len - pos < 3)
				return;
			n = (n & 0x7f) << 8 | p[pos + 2];
			hdr = 3;
		}
		if (n > len - pos - hdr)
			return;
		const u8 *d = p + pos + hdr;
		switch (id) {
		case RPC_SSP_FROM_HUB:
			// SSP bytes are preceded by a le16 count; the smaller of it and the item size is fed.
			if (n >= 2)
				ssp_feed(sh, d + 2, min_t(size_t, n - 2, get_unaligned_le16(d)));
			break;
		case RPC_VERSION:
			if (n >= 8) {
				sh->asic_version = get_unaligned_le32(d);
				sh->fw_version = get_unaligned_le32(d + 4);
				sh->version_received = true;
			}
			break;
		default:
			dev_dbg(&sh->spi->dev, "rpc %u (%u bytes)\n", id, (unsigned int)n);
			break;
		}
		pos += hdr + n;
	}
}

static void tl_frame(struct shub *sh)
{
	const u8 *f = sh->rx_frame;
	u32 l = sh->rx_frame_len;
	u8 flags = f[2], rel_ack = 0, len_hi = 0, ext = 0, rel = 0;
	size_t i = 3;

	// Flags 0x01 to 0x40 each add one header byte in bit order; only the REL, REL_ACK and LEN_HI
	// bytes are used.
	for (u8 flag = TL_F_ACK; flag != TL_F_EXT; flag = (u8)(flag << 1)) {
		if (!(flags & flag))
			continue;
		if (i >= l)
			return;
		if (flag == TL_F_REL)
			rel = f[i];
		else if (flag == TL_F_REL_ACK)
			rel_ack = f[i];
		else if (flag == TL_F_LEN_HI)
			len_hi = f[i];
		i++;
	}
	if (flags & TL_F_EXT) {
		if (i >= l)
			return;
		ext = f[i++];
		// The ext byte is followed by one byte per set bit.
		for (int b = 0; b < 8; b++)
			if (ext & (1u << b))
				i++;
		if (i > l)
			return;
	}
	size_t payload = (size_t)len_hi << 8 | f[1];
	// Header, payload and one CRC byte must make up the frame exactly; the CRC excludes the
	// sequence byte and is compared nibble-swapped.
	if (i + payload + 1 != l || nibble_swap(tl_crc(f + 1, l - 2)) != f[l - 1]) {
		dev_dbg(&sh->spi->dev, "bad TL packet (len %u)\n", l);
		return;
	}
	dev_dbg(&sh->spi->dev, "TL packet flags %#x, %u bytes\n", flags | ext << 8, (unsigned int)payload);
	if (ext & TL_EXT_SYNC_ACK) {
		sh->sync_acked = true;
		return;
	}
	if (flags & TL_F_REL_ACK) {
		// Before any acknowledgement the reference is one below rel_base.
		u8 ref = sh->last_ack_valid ? sh->last_ack : (u8)(sh->rel_base - 1);
		u8 d = (u8)(rel_ack - ref);
		// d below 128 is a forward step modulo 256: last_ack 250 and rel_ack 3 give d 9, so 9 more
		// frames count as acked; a step back is ignored.
		if (d < 128) {
			sh->acked += d;
			sh->last_ack = rel_ack;
			sh->last_ack_valid = true;
		}
	}
	// An empty frame carried only header fields and is not acknowledged itself.
	if (!payload)
		return;
	if (flags & TL_F_REL) {
		// hub_rel_next 10 with rel 9 gives 1, a resend; rel 11 gives 255, a gap. hub_dup_acked
		// allows a single immediate ack until an in-order frame arrives.
		if (rel != sh->hub_rel_next) {
			/* Sent again (our acknowledgement did not reach the hub): tell
			 * it at once what we took. After a gap: wait for the hub to go
			 * back to the frame we lost. */
			if ((u8)(sh->hub_rel_next - rel) <= 128 && !sh->hub_dup_acked) {
				sh->hub_dup_acked = true;
				sh->ack_pending = true;
				tl_send(sh, NULL, 0, false, 0);
			}
			return;
		}
		sh->hub_rel_next++;
		sh->hub_dup_acked = false;
	}
	sh->ack_pending = true;
	// The ack returns the hub's sequence byte of the last frame taken.
	sh->ack_to_send = f[0];
	/* The hub sends at most 8 reliable frames ahead of our acknowledgement
	 * and waits when they are out: acknowledge every third one we take when
	 * no frame of ours carried it, so the stream never waits for us. */
	if ((flags & TL_F_REL) && ++sh->hub_rel_unacked >= HUB_ACK_EVERY)
		tl_send(sh, NULL, 0, false, 0);
	// A one-byte payload is acknowledged but not parsed as RPC items.
	if (payload == 1)
		return;
	tl_rpc(sh, f + i, payload);
}

static void tl_packet(struct shub *sh, const u8 *p, size_t len)
{
	for (size_t k = 0; k < len; k++) {
		u8 b = p[k];
		// escape and in_frame persist across calls, so an escape pair or a frame split between SPI
		// reads is joined.
		if (sh->escape) {
			sh->escape = false;
			if (b == TL_END) {
				// A frame needs at least seq, length, flags and CRC; shorter ones are dropped.
				if (sh->in_frame && sh->rx_frame_len >= 4)
					tl_frame(sh);
				sh->in_frame = false;
				continue;
			}
			if (b == TL_START) {
				sh->in_frame = true;
				sh->rx_frame_len = 0;
				continue;
			}
			b = b == 0x03 ? TL_ESC : b == 0x04 ? 0x11 : b == 0x05 ? 0x13 : b;
		} else if (b == TL_ESC) {
			sh->escape = true;
			continue;
		} else if (!sh->in_frame) {
			sh->stray++;
			continue;
		}
		// An escaped byte outside a frame ends up here and is dropped without counting as stray.
		if (!sh->in_frame)
			continue;
		if (sh->rx_frame_len < TL_MAX_PAYLOAD)
			sh->rx_frame[sh->rx_frame_len++] = b;
	}
}

void shub_tl_reset(struct shub *sh)
{
	// Clears receive framing and all sequence and acknowledgement state; stray, sync_acked and the
	// backlog stay as they are.
	sh->in_frame = false;
	sh->escape = false;
	sh->rx_frame_len = 0;
	sh->tx_seq = 0;
	sh->rel_seq = 0;
	sh->rel_base = 0;
	sh->acked = 0;
	sh->ack_pending = false;
	sh->last_ack_valid = false;
	sh->hub_rel_next = 0;
	sh->hub_dup_acked = false;
	sh->hub_rel_unacked = 0;
}

bool shub_poll_wait(struct shub *sh, bool (*cond)(struct shub *sh, const void *arg), const void *arg,
		    unsigned int ms)
{
	// Polls until cond holds, a read fails or ms pass; each read runs the receive path, which is
	// what makes cond true. Sleeps 300 to 600 us only after an empty read, and returns the final
	// value of cond.
	if (cond(sh, arg))
		return true;
	u64 deadline = ktime_get_ns() + (u64)ms * NSEC_PER_MSEC;
	for (;;) {
		int ret = shub_ssi_read(sh);
		if (ret < 0 || ktime_get_ns() > deadline)
			break;
		if (ret == 0)
			usleep_range(300, 600);
		if (cond(sh, arg))
			break;
	}
	return cond(sh, arg);
}

static bool sync_acked(struct shub *sh, const void *)
{
	return sh->sync_acked;
}

int shub_sync(struct shub *sh)
{
	static const u8 sync_payload[] = {0x00, 0x01};
	int ret;

	sh->stray = 0;
	sh->sync_acked = false;
	// rpc_buf serves as scratch for the 36 autobaud bytes of 0x80.
	memset(sh->rpc_buf, 0x80, AUTOBAUD_LEN);
	ret = shub_ssi_write(sh, sh->rpc_buf, AUTOBAUD_LEN);
	if (ret)
		return ret;
	msleep(SYNC_SETTLE_MS);
	// The sync frame uses ext 0x0300; the wait below ends on a frame with TL_EXT_SYNC_ACK.
	ret = tl_send(sh, sync_payload, sizeof(sync_payload), false, 0x0300);
	if (ret)
		return ret;
	if (!shub_poll_wait(sh, sync_acked, NULL, SYNC_WAIT_MS))
		return -ETIMEDOUT;
	// The reliable counters are zeroed only after the hub acknowledged the sync; tx_seq keeps
	// counting.
	sh->rel_seq = 0;
	sh->rel_base = 0;
	sh->acked = 0;
	sh->ack_pending = false;
	sh->last_ack_valid = false;
	sh->hub_rel_next = 0;
	sh->hub_dup_acked = false;
	sh->hub_rel_unacked = 0;
	return 0;
}
