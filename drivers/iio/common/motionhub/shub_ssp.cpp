/* SSP: commands to the hub's sensor firmware and the stream it sends back. */
#include <linux/device.h>
#include <linux/list.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/unaligned.h>

#include "motionhub.h"

// When set, ITEM_TEXT items from the stream are logged, cut at the first NUL byte.
static bool mcu_debug;
module_param(mcu_debug, bool, 0644);
MODULE_PARM_DESC(mcu_debug, "Log the hub firmware's debug text");

// A command header: the command byte, le16 length, le16 options, then zero bytes up to 9.
#define SSP_HDR_LEN 9
#define SSP_MSG_HDR 4
#define SSP_CMD_WAIT_MS 1000
#define SSP_OPT_WRITE 1
#define SSP_OPT_DATA 2
#define SSP_CMD_TIME_SYNC 0xA7

#define ITEM_TEXT 0x03
#define ITEM_SKIP1 0x06
#define ITEM_INIT_DONE 0x0A
#define ITEM_SAMPLE 0x37
#define ITEM_SAMPLE2 0x38
#define ITEM_SKIP9 0xA8

// Bytes of sample data per sensor type, indexed by the type byte of a sample item; 0 means the
// item cannot be sized, which ends the parse of its frame. Type 0, the accelerometer, has 6: three
// le16 axes.
const u8 shub_data_len[51] = {
	6, 12, 13, 6, 8, 6, 0, 7, 0, 21, 2, 0, 0, 1, 1, 24, 17, 17, 4, 0, 0, 0, 0, 0, 0, 0,
	1, 1, 0, 3, 2, 0, 0, 12, 3, 3, 1, 1, 1, 6, 21, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1,
};

static const u8 init_b6[] = {0x00, 0x1A};
static const u8 init_f1[] = {0x07, 0x07, 0x07};
static const u8 init_ec[] = {0x00};
static const u8 init_fd[] = {0x86, 0x54, 0x5B, 0x3F, 0xED, 0xDE, 0x00, 0x45, 0xD2, 0x36, 0x98, 0x7B, 0xF0, 0xA4,
			     0x00, 0xF9, 0xFF, 0x1E, 0x3E, 0x29, 0xBE, 0xFC, 0x5F, 0xFD, 0x0A, 0xB8, 0xF9};
static const u8 init_46[] = {0x01, 0x05, 0x26, 0xFE, 0xC0, 0x02, 0x8E, 0x06, 0x22, 0x01, 0xA1, 0xF8, 0x9E};
static const u8 init_b3[] = {0x1A, 0x04, 0x21, 0x04};
static const u8 init_91[] = {0x00, 0x00, 0x00, 0x00, 0x51, 0x26, 0x00, 0x00};
static const u8 init_96[] = {0x00};
static const u8 init_cd[] = {0x00, 0x96, 0x00, 0x00, 0xE9, 0xE0, 0xFF, 0xFF, 0x88, 0xF0, 0xFF, 0xFF};
static const u8 init_ce[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static const u8 init_f2[] = {0x00, 0x00, 0x00, 0x00, 0x3F, 0xF0, 0x00, 0x00};
static const u8 init_49[] = {0x88, 0xFC, 0xFF, 0xFF, 0xD9, 0x00, 0x00, 0x00, 0x44, 0xFE, 0xFF, 0xFF, 0x5B, 0x04,
			     0x00, 0x00, 0x59, 0x0E, 0x00, 0x00, 0x58, 0x04, 0x00, 0x00, 0x5A, 0x05, 0x00, 0x00};

const struct shub_init_cmd shub_init_cmds[17] = {
	{0xB6, sizeof(init_b6), true, init_b6},
	{0xF1, sizeof(init_f1), true, init_f1},
	{0xEC, sizeof(init_ec), true, init_ec},
	{0xF4, 8, false, NULL},
	{0x01, 3, false, NULL},
	{0xFD, sizeof(init_fd), true, init_fd},
	{0x46, sizeof(init_46), true, init_46},
	{0xB3, sizeof(init_b3), true, init_b3},
	{0xF0, 4, false, NULL},
	{0xE1, 1, false, NULL},
	{0x91, sizeof(init_91), true, init_91},
	{0x96, sizeof(init_96), true, init_96},
	{0xCD, sizeof(init_cd), true, init_cd},
	{0xCE, sizeof(init_ce), true, init_ce},
	{0xF2, sizeof(init_f2), true, init_f2},
	{0x49, sizeof(init_49), true, init_49},
	{0xDB, 0, true, NULL},
};

void ssp_rx_reset(struct shub *sh)
{
	// Back to waiting for a 4-byte message header; clearing ssp_current means no answer is written
	// to a command that has given up.
	sh->ssp_state = SSP_RX_HEADER;
	sh->ssp_expected = SSP_MSG_HDR;
	sh->ssp_collected = 0;
	sh->ssp_current = NULL;
}

/* Forgets every pending command; their callers time out. */
void ssp_fail_pending(struct shub *sh)
{
	struct ssp_pending *p, *n;

	// list_del_init leaves each entry pointing at itself, so the later list_del_init in ssp_cmd
	// finds an empty entry.
	list_for_each_entry_safe(p, n, &sh->pending, list)
		list_del_init(&p->list);
}

static int ssp_send(struct shub *sh, u8 *buf, const u8 *bytes, u16 len)
{
	// Wraps the bytes in an RPC_SSP_TO_HUB item: RPC header, le16 byte count, then the bytes, all
	// in one unreliable TL frame. A 9-byte command header gives an 11-byte item body behind a
	// 2-byte RPC header.
	size_t hdr = tl_rpc_put_header(buf, RPC_SSP_TO_HUB, (size_t)len + 2);
	put_unaligned_le16(len, buf + hdr);
	memcpy(buf + hdr + 2, bytes, len);
	return tl_send(sh, buf, hdr + 2 + len, false, 0);
}

int ssp_record(struct shub *sh, const u8 *data, u16 len)
{
	// 5 covers the largest RPC header (3 bytes) plus the le16 count.
	if ((size_t)len + 5 > SHUB_ITEM_BUF)
		return -EMSGSIZE;
	return ssp_send(sh, sh->ssp_buf, data, len);
}

int ssp_time_sync(struct shub *sh)
{
	// 17 bytes: a 9-byte command header with length 8 and the write option, then the boot time in
	// ns as le64 at byte 9.
	u8 rec[17] = {SSP_CMD_TIME_SYNC};

	put_unaligned_le16(8, rec + 1);
	put_unaligned_le16(SSP_OPT_WRITE, rec + 3);
	put_unaligned_le64(ktime_get_boottime_ns(), rec + 9);
	return ssp_send(sh, sh->ssp_buf, rec, sizeof(rec));
}

static bool cmd_done(struct shub *sh, const void *arg)
{
	return completion_done((struct completion *)arg);
}

// Sends the 9-byte command header and, for len > 0, waits up to 1 s while holding io_lock as
// shub_poll_wait drives the receive path. A write finishes when a hub header echoes its options
// and ssp_header sends the data. A read finishes when len answer bytes are in. Returns the data
// send's result for a write and 0 for a read.
int ssp_cmd(struct shub *sh, u8 cmd, bool write, const u8 *data, u8 *answer, u16 len)
{
	struct ssp_pending p = {};
	u8 hdr[SSP_HDR_LEN] = {cmd};
	int ret;

	INIT_LIST_HEAD(&p.list);
	p.options = write ? SSP_OPT_WRITE : 0;
	p.length = len;
	p.data = data;
	p.answer = answer;
	init_completion(&p.done);
	put_unaligned_le16(len, hdr + 1);
	put_unaligned_le16(p.options, hdr + 3);

	mutex_lock(&sh->io_lock);
	if (!sh->link_ready) {
		mutex_unlock(&sh->io_lock);
		return -EAGAIN;
	}
	// With len 0 nothing is awaited: the header is sent and its send result returned.
	if (len)
		list_add_tail(&p.list, &sh->pending);
	ret = ssp_send(sh, sh->rpc_buf, hdr, sizeof(hdr));
	if (!len || ret) {
		list_del_init(&p.list);
		mutex_unlock(&sh->io_lock);
		return ret;
	}
	shub_poll_wait(sh, cmd_done, &p.done, SSP_CMD_WAIT_MS);
	if (completion_done(&p.done)) {
		sh->timeouts = 0;
		mutex_unlock(&sh->io_lock);
		return p.result;
	}
	// The parser still points at this stack entry as its answer target; resetting it and dropping
	// every pending entry keeps later answer bytes from reaching p after return.
	if (sh->ssp_current == &p) {
		ssp_rx_reset(sh);
		ssp_fail_pending(sh);
	}
	list_del_init(&p.list);
	// Three timeouts in a row mark the hub stuck and wake the waiter on kick; any completed
	// command resets the count.
	if (++sh->timeouts >= 3) {
		sh->hub_stuck = true;
		wake_up(&sh->kick);
	}
	mutex_unlock(&sh->io_lock);
	return -ETIMEDOUT;
}

static void ssp_sample(struct shub *sh, u8 type, const u8 *data, u8 len)
{
	for (int i = 0; i < SHUB_NR_SENSORS; i++) {
		struct shub_sensor *s = &sh->sensors[i];
		// Slots not yet filled by shub_add_sensor have no shub and are skipped; every filled slot
		// of this type gets the sample.
		if (!s->shub || s->type != type)
			continue;
		memcpy(s->sample, data, min_t(u8, len, SHUB_SAMPLE_LEN));
		s->fresh = true;
		wake_up(&s->wq);
	}
	// 4 is the compass type given in shub_compass_work, so each compass sample may push a heading.
	if (type == 4)
		shub_compass_sample(sh);
}

void ssp_frame(struct shub *sh, const u8 *msg, size_t m)
{
	struct device *dev = &sh->spi->dev;
	size_t p = 0;

	// Each item starts with its id byte. An unknown id, a short item or an unsized sample ends the
	// walk, since the rest of the frame cannot be located.
	while (p < m) {
		u8 item = msg[p];
		dev_dbg(dev, "frame item %#x, next %u\n", item, p + 1 < m ? msg[p + 1] : 0);
		switch (item) {
		case ITEM_TEXT: {
			if (p + 3 > m)
				return;
			// A text item is the id, a le16 length, then that many text bytes.
			size_t n = get_unaligned_le16(msg + p + 1);
			if (p + 3 + n > m)
				return;
			if (mcu_debug) {
				const u8 *t = msg + p + 3;
				const u8 *nul = (const u8 *)memchr(t, 0, n);
				dev_info(dev, "MCU: %.*s\n", (int)(nul ? nul - t : n), (const char *)t);
			}
			p += 3 + n;
			break;
		}
		case ITEM_SKIP1:
			p += 1;
			break;
		case ITEM_INIT_DONE:
			dev_dbg(dev, "sensor init done\n");
			p += 1;
			break;
		case ITEM_SKIP9:
			p += 9;
			break;
		case ITEM_SAMPLE:
		case ITEM_SAMPLE2: {
			if (p + 1 >= m)
				return;
			u8 type = msg[p + 1];
			u8 len = type < ARRAY_SIZE(shub_data_len) ? shub_data_len[type] : 0;
			if (!len) {
				dev_dbg(dev, "data for sensor %u\n", type);
				return;
			}
			// A sample item is id, type, len data bytes and 8 further bytes, 10 + len in all: 16
			// for a 6-byte accelerometer sample.
			if (p + 10 + len > m)
				return;
			ssp_sample(sh, type, msg + p + 2, len);
			p += 10 + len;
			break;
		}
		default:
			return;
		}
	}
}

static struct ssp_pending *find_pending(struct shub *sh, u16 options)
{
	struct ssp_pending *p;

	list_for_each_entry(p, &sh->pending, list)
		if (p->options == options)
			return p;
	return NULL;
}

static void ssp_header(struct shub *sh)
{
	u16 options = get_unaligned_le16(sh->ssp_rx);
	u16 length = get_unaligned_le16(sh->ssp_rx + 2);
	struct ssp_pending *p;

	sh->ssp_expected = SSP_MSG_HDR;
	sh->ssp_collected = 0;
	// Data messages of 1 to SHUB_SSP_BUF bytes are collected whole and parsed as frames; every
	// third one also sends a time sync.
	if ((options & 3) == SSP_OPT_DATA) {
		if (length < 1 || length > SHUB_SSP_BUF)
			return;
		sh->ssp_state = SSP_RX_DATA;
		sh->ssp_expected = length;
		if (++sh->data_msgs % 3 == 0)
			ssp_time_sync(sh);
		return;
	}
	// Matched by options alone: the first pending command with the same options takes this header.
	p = find_pending(sh, options);
	if (!p) {
		dev_dbg(&sh->spi->dev, "no msg for opts %#x\n", options);
		return;
	}
	switch (options & 3) {
	case SSP_OPT_WRITE:
		list_del_init(&p->list);
		// The hub has asked for the write's data: it goes out as a record, and the command
		// completes with that send's result.
		p->result = ssp_record(sh, p->data, p->length);
		complete(&p->done);
		break;
	case 0:
		// For a read, the next p->length bytes are the answer.
		sh->ssp_state = SSP_RX_ANSWER;
		sh->ssp_expected = p->length;
		sh->ssp_current = p;
		break;
	default:
		break;
	}
}

void ssp_feed(struct shub *sh, const u8 *data, size_t len)
{
	while (len) {
		// Collects exactly ssp_expected bytes for the current state before acting; a message split
		// across calls keeps its partial bytes in ssp_rx until the next call.
		size_t n = min_t(size_t, len, sh->ssp_expected - sh->ssp_collected);
		memcpy(sh->ssp_rx + sh->ssp_collected, data, n);
		sh->ssp_collected += (u32)n;
		data += n;
		len -= n;
		if (sh->ssp_collected < sh->ssp_expected)
			break;
		switch (sh->ssp_state) {
		case SSP_RX_HEADER:
			// A header that matches nothing leaves the state at SSP_RX_HEADER, so the next 4 bytes
			// are taken as a header again.
			ssp_header(sh);
			break;
		case SSP_RX_ANSWER: {
			struct ssp_pending *p = sh->ssp_current;
			if (p->answer)
				memcpy(p->answer, sh->ssp_rx, p->length);
			list_del_init(&p->list);
			complete(&p->done);
			ssp_rx_reset(sh);
			break;
		}
		default:
			ssp_frame(sh, sh->ssp_rx, sh->ssp_expected);
			ssp_rx_reset(sh);
			break;
		}
	}
}
