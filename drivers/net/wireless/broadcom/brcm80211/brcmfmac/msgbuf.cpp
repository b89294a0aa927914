// The msgbuf protocol's control path: control requests and mailbox values
// go out as messages on the control submit ring; completions and mailbox
// values come back on the control complete ring. The rings are the bus's.
#include <asm/byteorder.h>
#include <linux/dma-mapping.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "bus.h"
#include "commonring.h"
#include "core.h"
#include "debug.h"
#include "proto.h"

// Message types on the control rings. Only ioctl completions and device-to-host mailbox data are
// handled on receive.
#define MSGBUF_TYPE_IOCTLPTR_REQ 0x09
#define MSGBUF_TYPE_IOCTL_CMPLT 0x0a
#define MSGBUF_TYPE_H2D_MAILBOX_DATA 0x23
#define MSGBUF_TYPE_D2H_MAILBOX_DATA 0x24

// A query waits 2000 ms for its completion before failing with -EIO.
#define MSGBUF_IOCTL_RESP_TIMEOUT msecs_to_jiffies(2000)

// This 8-byte header begins every ring item; request_id pairs a completion with its request.
struct msgbuf_common_hdr {
	u8 msgtype;
	u8 ifidx;
	u8 flags;
	u8 rsvd0;
	__le32 request_id;
};

// A 24-byte request that points at the shared ioctl buffer by DMA address instead of carrying the
// data, so it fits in a 64-byte ring item.
struct msgbuf_ioctl_req_hdr {
	struct msgbuf_common_hdr msg;
	__le32 cmd;
	__le16 input_buf_len;
	__le16 output_buf_len;
	__le64 req_buf_addr;
};

struct msgbuf_ioctl_resp_hdr {
	struct msgbuf_common_hdr msg;
	__le32 cmd_status; /* the firmware's result */
	__le16 resp_len;
};

struct msgbuf_h2d_mbdata {
	struct msgbuf_common_hdr msg;
	__le32 mbdata;
};

struct msgbuf_d2h_mbdata {
	struct msgbuf_common_hdr msg;
	__le16 status;
	__le16 ring_id;
	__le32 mbdata;
};

// ioctbuf is one coherent buffer that every request reuses, so only one request may be
// outstanding. reqid, ctl_completed and the ioctl_resp fields carry the answer from the receive
// path to the waiting query.
struct brcmf_msgbuf {
	struct brcmf_pub *drvr;
	struct brcmf_commonring **commonrings;
	void *ioctbuf;
	dma_addr_t ioctbuf_handle;
	u32 reqid;
	wait_queue_head_t ioctl_resp_wait;
	bool ctl_completed;
	int ioctl_resp_status;
	u32 ioctl_resp_ret_len;
	u32 ioctl_resp_pktid;
};

// Returns null while either the core record or the protocol is missing, so a receive trigger
// before attach or after detach finds nothing to do.
static struct brcmf_msgbuf *brcmf_msgbuf_of(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));

	return bus_if && bus_if->drvr ? bus_if->drvr->proto : NULL;
}

/* Copies one message into the submit ring and tells the chip. */
static int brcmf_msgbuf_submit(struct brcmf_msgbuf *msgbuf, const void *msg, size_t len)
{
	// The ring lock is held across the index refresh, the copy, the index publish and the
	// doorbell, so two submitters cannot claim the same slot.
	struct brcmf_commonring *ring = msgbuf->commonrings[BRCMF_H2D_MSGRING_CONTROL_SUBMIT];
	unsigned long flags;
	u16 next;

	spin_lock_irqsave(&ring->lock, flags);
	ring->cr_update_rptr(ring->cr_ctx);
	next = (u16)((ring->w_ptr + 1) % ring->depth);
	// One slot always stays empty so that a full ring differs from an empty one. With depth 32, at
	// most 31 messages wait; for example, w_ptr 31 with r_ptr 0 gives next 0, which is full.
	if (next == ring->r_ptr) {
		spin_unlock_irqrestore(&ring->lock, flags);
		brcmf_err("control submit ring full\n");
		return -EBUSY;
	}
	// The slot is zeroed first because a message shorter than item_len leaves the rest untouched.
	// len must not exceed item_len.
	memset((u8 *)ring->buf_addr + (size_t)ring->w_ptr * ring->item_len, 0, ring->item_len);
	memcpy((u8 *)ring->buf_addr + (size_t)ring->w_ptr * ring->item_len, msg, len);
	// The write index reaches the chip only after the copy, and the doorbell comes last.
	ring->w_ptr = next;
	ring->cr_write_wptr(ring->cr_ctx);
	ring->cr_ring_bell(ring->cr_ctx);
	spin_unlock_irqrestore(&ring->lock, flags);
	return 0;
}

static int brcmf_msgbuf_tx_ioctl(struct brcmf_msgbuf *msgbuf, int ifidx, u32 cmd, void *buf, u32 len)
{
	struct msgbuf_ioctl_req_hdr req = {};

	// Each request gets a new id; the receive path drops any completion that carries an older one.
	msgbuf->reqid++;
	req.msg.msgtype = MSGBUF_TYPE_IOCTLPTR_REQ;
	req.msg.ifidx = (u8)ifidx;
	req.msg.request_id = cpu_to_le32(msgbuf->reqid);
	req.cmd = cpu_to_le32(cmd);
	// Lengths go out as 16 bits; the 1024-byte BRCMF_DCMD_MAXLEN limit in fwil keeps them in range
	// and inside ioctbuf.
	req.input_buf_len = cpu_to_le16((u16)len);
	req.output_buf_len = cpu_to_le16((u16)len);
	req.req_buf_addr = cpu_to_le64(msgbuf->ioctbuf_handle);
	memcpy(msgbuf->ioctbuf, buf, len);
	// Cleared before submitting, so a completion that arrives right after the doorbell is not
	// lost.
	msgbuf->ctl_completed = false;
	return brcmf_msgbuf_submit(msgbuf, &req, sizeof(req));
}

int brcmf_proto_query_dcmd(struct brcmf_pub *drvr, int ifidx, u32 cmd, void *buf, u32 len, int *fwerr)
{
	struct brcmf_msgbuf *msgbuf = drvr->proto;
	long left;
	int err;

	if (!msgbuf)
		return -EIO;
	*fwerr = 0;
	err = brcmf_msgbuf_tx_ioctl(msgbuf, ifidx, cmd, buf, len);
	if (err)
		return err;
	// A zero return means the timeout expired; the flag is checked as well, in case it was set
	// just as time ran out.
	left = wait_event_timeout(msgbuf->ioctl_resp_wait, msgbuf->ctl_completed, MSGBUF_IOCTL_RESP_TIMEOUT);
	if (!left && !msgbuf->ctl_completed) {
		brcmf_err("Timeout on response for query command\n");
		return -EIO;
	}
	// Copies back no more than the caller's buffer holds, and no more than the firmware says it
	// wrote. For example, resp_len 8 with len 259 copies 8 bytes.
	memcpy(buf, msgbuf->ioctbuf, msgbuf->ioctl_resp_ret_len < len ? msgbuf->ioctl_resp_ret_len : len);
	*fwerr = msgbuf->ioctl_resp_status;
	return 0;
}

// Set and query are the same exchange here, so a set also gets the firmware's reply copied back
// into buf.
int brcmf_proto_set_dcmd(struct brcmf_pub *drvr, int ifidx, u32 cmd, void *buf, u32 len, int *fwerr)
{
	return brcmf_proto_query_dcmd(drvr, ifidx, cmd, buf, len, fwerr);
}

int brcmf_msgbuf_h2d_mb_data(struct brcmf_pub *drvr, u32 value)
{
	struct msgbuf_h2d_mbdata msg = {};

	if (!drvr->proto)
		return -EIO;
	msg.msg.msgtype = MSGBUF_TYPE_H2D_MAILBOX_DATA;
	msg.mbdata = cpu_to_le32(value);
	// Goes out on the control submit ring like a request, but nothing waits for an answer.
	return brcmf_msgbuf_submit(drvr->proto, &msg, sizeof(msg));
}

static void brcmf_msgbuf_process_msgtype(struct brcmf_msgbuf *msgbuf, const u8 *buf)
{
	const struct msgbuf_common_hdr *hdr = (const struct msgbuf_common_hdr *)buf;
	struct brcmf_bus *bus_if = msgbuf->drvr->bus_if;

	switch (hdr->msgtype) {
	case MSGBUF_TYPE_IOCTL_CMPLT: {
		const struct msgbuf_ioctl_resp_hdr *resp = (const struct msgbuf_ioctl_resp_hdr *)buf;

		// A completion for an earlier request that timed out is dropped, so it cannot satisfy the
		// current wait.
		if (le32_to_cpu(hdr->request_id) != msgbuf->reqid) {
			brcmf_err("stale completion %u, waiting for %u\n", le32_to_cpu(hdr->request_id),
				  msgbuf->reqid);
			break;
		}
		msgbuf->ioctl_resp_status = (int)le32_to_cpu(resp->cmd_status);
		msgbuf->ioctl_resp_ret_len = le16_to_cpu(resp->resp_len);
		msgbuf->ctl_completed = true;
		wake_up(&msgbuf->ioctl_resp_wait);
		break;
	}
	case MSGBUF_TYPE_D2H_MAILBOX_DATA: {
		const struct msgbuf_d2h_mbdata *d2h = (const struct msgbuf_d2h_mbdata *)buf;

		// Mailbox values go up to the bus, whose hook may be absent.
		if (bus_if->ops->d2h_mb_rx)
			bus_if->ops->d2h_mb_rx(bus_if->dev, le32_to_cpu(d2h->mbdata));
		break;
	}
	default:
		brcmf_err("Unsupported msgtype %d\n", hdr->msgtype);
		break;
	}
}

void brcmf_proto_msgbuf_rx_trigger(struct device *dev)
{
	struct brcmf_msgbuf *msgbuf = brcmf_msgbuf_of(dev);
	struct brcmf_commonring *ring;

	if (!msgbuf)
		return;
	// Drains every item between the local read index and the chip's write index. Each item is
	// acknowledged to the chip before the write index is read again.
	ring = msgbuf->commonrings[BRCMF_D2H_MSGRING_CONTROL_COMPLETE];
	ring->cr_update_wptr(ring->cr_ctx);
	while (ring->r_ptr != ring->w_ptr) {
		// A write index at or past depth would address memory beyond the ring buffer, so draining
		// stops.
		if (ring->w_ptr >= ring->depth) {
			brcmf_err("complete ring write index %u past its %u items\n", ring->w_ptr, ring->depth);
			return;
		}
		brcmf_msgbuf_process_msgtype(msgbuf, (const u8 *)ring->buf_addr + (size_t)ring->r_ptr * ring->item_len);
		ring->r_ptr = (u16)((ring->r_ptr + 1) % ring->depth);
		ring->cr_write_rptr(ring->cr_ctx);
		ring->cr_update_wptr(ring->cr_ctx);
	}
}

int brcmf_proto_attach(struct brcmf_pub *drvr)
{
	struct brcmf_bus *bus_if = drvr->bus_if;
	struct brcmf_msgbuf *msgbuf;

	// The bus must have set up its rings before the protocol attaches.
	if (!bus_if->commonrings)
		return -EINVAL;
	msgbuf = static_cast<struct brcmf_msgbuf *>(kzalloc(sizeof(*msgbuf), GFP_KERNEL));
	if (!msgbuf)
		return -ENOMEM;
	// This is the one DMA buffer that every control request shares, BRCMF_DCMD_MAXLEN bytes long.
	msgbuf->ioctbuf = dma_alloc_coherent(bus_if->dev, BRCMF_DCMD_MAXLEN, &msgbuf->ioctbuf_handle, GFP_KERNEL);
	if (!msgbuf->ioctbuf) {
		kfree(msgbuf);
		return -ENOMEM;
	}
	msgbuf->drvr = drvr;
	msgbuf->commonrings = bus_if->commonrings;
	init_waitqueue_head(&msgbuf->ioctl_resp_wait);
	drvr->proto = msgbuf;
	return 0;
}

void brcmf_proto_detach(struct brcmf_pub *drvr)
{
	struct brcmf_msgbuf *msgbuf = drvr->proto;

	if (!msgbuf)
		return;
	// Cleared before freeing, so queries and receive triggers see no protocol from here on.
	drvr->proto = NULL;
	dma_free_coherent(drvr->bus_if->dev, BRCMF_DCMD_MAXLEN, msgbuf->ioctbuf, msgbuf->ioctbuf_handle);
	kfree(msgbuf);
}
