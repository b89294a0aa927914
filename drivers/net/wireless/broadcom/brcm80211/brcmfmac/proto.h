// The protocol between the driver and the firmware (msgbuf on PCIe): its
// control path, and the bus's control rings it runs on.
#pragma once
#include <linux/types.h>

struct brcmf_pub;
struct device;

int brcmf_proto_attach(struct brcmf_pub *drvr);
void brcmf_proto_detach(struct brcmf_pub *drvr);
int brcmf_proto_query_dcmd(struct brcmf_pub *drvr, int ifidx, u32 cmd, void *buf, u32 len, int *fwerr);
int brcmf_proto_set_dcmd(struct brcmf_pub *drvr, int ifidx, u32 cmd, void *buf, u32 len, int *fwerr);
/* A mailbox value to the firmware as a control message. */
int brcmf_msgbuf_h2d_mb_data(struct brcmf_pub *drvr, u32 value);
/* The firmware posted to the control complete ring. */
void brcmf_proto_msgbuf_rx_trigger(struct device *dev);
