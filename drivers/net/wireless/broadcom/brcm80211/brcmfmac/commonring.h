// A ring of fixed-size messages in host memory shared with the firmware;
// its read and write indices live in the chip and are reached through the
// bus's callbacks.
#pragma once
#include <linux/spinlock.h>
#include <linux/types.h>

struct brcmf_commonring {
	u16 r_ptr;
	u16 w_ptr;
	u16 depth;
	u16 item_len;
	void *buf_addr;
	dma_addr_t dma_handle;
	spinlock_t lock;
	void *cr_ctx;
	int (*cr_ring_bell)(void *ctx);
	int (*cr_update_rptr)(void *ctx); /* r_ptr from the chip */
	int (*cr_update_wptr)(void *ctx); /* w_ptr from the chip */
	int (*cr_write_rptr)(void *ctx);  /* r_ptr to the chip */
	int (*cr_write_wptr)(void *ctx);  /* w_ptr to the chip */
};

#define BRCMF_H2D_MSGRING_CONTROL_SUBMIT 0
#define BRCMF_D2H_MSGRING_CONTROL_COMPLETE 1
#define BRCMF_NROF_COMMON_MSGRINGS 2
