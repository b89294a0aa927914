#pragma once
/* The CEC framework's adapter, as far as DisplayPort CEC tunnelling fills it. */
#include <linux/types.h>

#define CEC_PHYS_ADDR_INVALID 0xffff
#define CEC_MAX_MSG_SIZE 16

struct cec_msg {
	u32 len;
	u8 msg[CEC_MAX_MSG_SIZE];
};

struct cec_adapter {
	char name[32];
	u16 phys_addr;
	/* Messages the sink passed up, the last one kept. */
	unsigned int rx_count;
	struct cec_msg last_rx;
	unsigned int tx_done, tx_errors;
};
