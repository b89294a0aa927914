/*
 * Connects DMA controllers to client drivers. A provider registers a dma_device that holds its
 * channels and a table of operation pointers, and the inline wrappers forward a client's calls on
 * a dma_chan to those pointers. A transfer is prepared as a descriptor, submitted to get a cookie,
 * started with issue_pending, and tracked by comparing its cookie with the channel's last used and
 * last completed cookies. The cookie helpers at the end give providers that bookkeeping.
 */
#pragma once
/* dmaengine: DMA controllers offering channels to client drivers (slave and cyclic transfers). */
#include <linux/device.h>
#include <linux/list.h>
#include <linux/types.h>

typedef s32 dma_cookie_t;
#define DMA_MIN_COOKIE 1

/* Negative cookies carry an error code, so this returns that code, or 0 for any valid cookie. */
static inline int dma_submit_error(dma_cookie_t cookie)
{
	return cookie < 0 ? cookie : 0;
}

enum dma_status {
	DMA_COMPLETE,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
	DMA_OUT_OF_ORDER,
};

enum dma_transaction_type {
	DMA_MEMCPY,
	DMA_SLAVE,
	DMA_CYCLIC,
	DMA_PRIVATE,
	DMA_TX_TYPE_END,
};

enum dma_transfer_direction {
	DMA_MEM_TO_MEM,
	DMA_MEM_TO_DEV,
	DMA_DEV_TO_MEM,
	DMA_DEV_TO_DEV,
	DMA_TRANS_NONE,
};

enum dma_slave_buswidth {
	DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
	DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
	DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
	DMA_SLAVE_BUSWIDTH_3_BYTES = 3,
	DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
	DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

enum dma_residue_granularity {
	DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0,
	DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
	DMA_RESIDUE_GRANULARITY_BURST = 2,
};

enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = (1 << 0),
	DMA_CTRL_ACK = (1 << 1),
};

typedef struct {
	unsigned long bits[1];
} dma_cap_mask_t;
/* The capability set fits in one unsigned long, with each dma_transaction_type used as a bit
   index. For example, dma_cap_set(DMA_CYCLIC, m) sets bit 2. */
#define dma_cap_set(tx, mask) ((mask).bits[0] |= 1UL << (tx))
#define dma_cap_zero(mask) ((mask).bits[0] = 0)
#define dma_has_cap(tx, mask) (!!((mask).bits[0] & (1UL << (tx))))

struct dma_slave_config {
	enum dma_transfer_direction direction;
	phys_addr_t src_addr;
	phys_addr_t dst_addr;
	enum dma_slave_buswidth src_addr_width;
	enum dma_slave_buswidth dst_addr_width;
	u32 src_maxburst;
	u32 dst_maxburst;
	u32 src_port_window_size;
	u32 dst_port_window_size;
	bool device_fc;
	void *peripheral_config;
	size_t peripheral_size;
};

struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
	u32 in_flight_bytes;
};

struct dma_chan;
struct dma_device;

typedef void (*dma_async_tx_callback)(void *dma_async_param);

struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	enum dma_ctrl_flags flags;
	dma_addr_t phys;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	int (*desc_free)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	void *callback_param;
};

struct dma_chan {
	struct dma_device *device;
	struct device *slave;
	dma_cookie_t cookie;
	dma_cookie_t completed_cookie;
	int chan_id;
	struct list_head device_node;
	int client_count;
	int table_count;
	const char *name;
	void *private_data;
};

struct dma_device {
	unsigned int chancnt;
	unsigned int privatecnt;
	struct list_head channels;
	struct list_head global_node;
	dma_cap_mask_t cap_mask;
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 min_burst;
	u32 max_burst;
	bool descriptor_reuse;
	enum dma_residue_granularity residue_granularity;
	int dev_id;
	struct device *dev;
	struct module *owner;

	int (*device_alloc_chan_resources)(struct dma_chan *chan);
	void (*device_free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_dma_cyclic)(struct dma_chan *chan, dma_addr_t buf_addr,
								  size_t buf_len, size_t period_len,
								  enum dma_transfer_direction direction,
								  unsigned long flags);
	int (*device_config)(struct dma_chan *chan, struct dma_slave_config *config);
	int (*device_pause)(struct dma_chan *chan);
	int (*device_resume)(struct dma_chan *chan);
	int (*device_terminate_all)(struct dma_chan *chan);
	void (*device_synchronize)(struct dma_chan *chan);
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *txstate);
	void (*device_issue_pending)(struct dma_chan *chan);
	void (*device_release)(struct dma_device *dev);
};

struct dma_slave_caps {
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 min_burst;
	u32 max_burst;
	bool cmd_pause;
	bool cmd_resume;
	bool cmd_terminate;
	enum dma_residue_granularity residue_granularity;
	bool descriptor_reuse;
};

static inline struct device *dmaengine_get_dma_device(struct dma_chan *chan)
{
	return chan->device->dev;
}

/* Providers. */
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
int dmaenginem_async_device_register(struct dma_device *device);
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan);

/* Clients. */
struct dma_chan *dma_request_chan(struct device *dev, const char *name);
void dma_release_channel(struct dma_chan *chan);
int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps);

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	if (chan->device->device_config)
		return chan->device->device_config(chan, config);
	return -ENOSYS;
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_dma_cyclic(struct dma_chan *chan, dma_addr_t buf_addr,
									size_t buf_len, size_t period_len,
									enum dma_transfer_direction dir,
									unsigned long flags)
{
	/* Unlike the other wrappers, this one checks chan and chan->device as well as the callback. It
	   returns nullptr when any of them is missing. */
	if (!chan || !chan->device || !chan->device->device_prep_dma_cyclic)
		return nullptr;
	return chan->device->device_prep_dma_cyclic(chan, buf_addr, buf_len, period_len, dir, flags);
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc)
{
	return desc->tx_submit(desc);
}

static inline void dma_async_issue_pending(struct dma_chan *chan)
{
	/* device_issue_pending is called with no null check, so a provider has to set it. */
	chan->device->device_issue_pending(chan);
}

static inline int dmaengine_terminate_async(struct dma_chan *chan)
{
	/* Returns -EINVAL, not the -ENOSYS that pause and resume give, when the controller has no
	   terminate operation. */
	if (chan->device->device_terminate_all)
		return chan->device->device_terminate_all(chan);
	return -EINVAL;
}

/* Waits until no callback of a terminated transfer runs any more (may sleep). */
void dmaengine_synchronize(struct dma_chan *chan);

static inline int dmaengine_terminate_sync(struct dma_chan *chan)
{
	/* Waits only after termination succeeds. On error that error is returned and
	   dmaengine_synchronize is skipped. */
	int ret = dmaengine_terminate_async(chan);
	if (ret)
		return ret;
	dmaengine_synchronize(chan);
	return 0;
}

static inline int dmaengine_pause(struct dma_chan *chan)
{
	return chan->device->device_pause ? chan->device->device_pause(chan) : -ENOSYS;
}

static inline int dmaengine_resume(struct dma_chan *chan)
{
	return chan->device->device_resume ? chan->device->device_resume(chan) : -ENOSYS;
}

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
						  struct dma_tx_state *state)
{
	return chan->device->device_tx_status(chan, cookie, state);
}

/* Cookies rise and can wrap, so there are two cases. Normally last_complete <= last_used, and a
   cookie is done if it is at or below last_complete or above last_used; with complete 5 and used
   8, cookie 4 is complete and 7 in progress. After a wrap last_complete exceeds last_used, and
   only cookies above last_used and up to last_complete are done. */
static inline enum dma_status dma_async_is_complete(dma_cookie_t cookie, dma_cookie_t last_complete,
						    dma_cookie_t last_used)
{
	if (last_complete <= last_used) {
		if ((cookie <= last_complete) || (cookie > last_used))
			return DMA_COMPLETE;
	} else {
		if ((cookie <= last_complete) && (cookie > last_used))
			return DMA_COMPLETE;
	}
	return DMA_IN_PROGRESS;
}

static inline void dma_set_residue(struct dma_tx_state *state, u32 residue)
{
	if (state)
		state->residue = residue;
}

/* The cookie bookkeeping providers share (the kernel keeps it private to drivers/dma). */
static inline void dma_cookie_init(struct dma_chan *chan)
{
	/* Both counters start equal, so every cookie passes one of the first branch's tests and a
	   fresh channel reports any cookie as complete. */
	chan->cookie = DMA_MIN_COOKIE;
	chan->completed_cookie = DMA_MIN_COOKIE;
}

static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx)
{
	struct dma_chan *chan = tx->chan;
	/* Anything below DMA_MIN_COOKIE is replaced by it, so a cookie handed out is never 0 or
	   negative. For example, a channel at 41 gives 42 to the descriptor and keeps 42 as its last
	   used cookie. */
	dma_cookie_t cookie = chan->cookie + 1;
	if (cookie < DMA_MIN_COOKIE)
		cookie = DMA_MIN_COOKIE;
	tx->cookie = chan->cookie = cookie;
	return cookie;
}

static inline void dma_cookie_complete(struct dma_async_tx_descriptor *tx)
{
	/* Overwrites the channel's completed cookie with this descriptor's, so status assumes
	   descriptors finish in the order their cookies were assigned. The descriptor's own cookie is
	   then cleared to 0. */
	tx->chan->completed_cookie = tx->cookie;
	tx->cookie = 0;
}

static inline enum dma_status dma_cookie_status(struct dma_chan *chan, dma_cookie_t cookie,
						struct dma_tx_state *state)
{
	/* Reads both counters once, so the reported state and the returned status agree. Residue and
	   in-flight bytes start at 0, and a provider can set the residue afterwards with
	   dma_set_residue. */
	dma_cookie_t used = chan->cookie;
	dma_cookie_t complete = chan->completed_cookie;
	if (state) {
		state->last = complete;
		state->used = used;
		state->residue = 0;
		state->in_flight_bytes = 0;
	}
	return dma_async_is_complete(cookie, complete, used);
}
