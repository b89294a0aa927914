// The packet side: IP packets from the packet rings and pktproc.
#include <linux/device.h>
#include <linux/io.h>
#include <linux/kernel.h>

#include "modemkeeper.h"

#define CP_PS_CH_FIRST 10
#define CP_PS_CH_LAST 17

bool cp_ps_deliver(struct cp_dev *cp, unsigned int ch, const u8 __iomem *src, u32 len)
{
	ch &= 0xff;
	if (ch < CP_PS_CH_FIRST || ch > CP_PS_CH_LAST || !len || len > CP_PS_MTU_MAX) {
		dev_err_ratelimited(cp->dev, "PS DL ch %u len %u dropped\n", ch, len);
		return false;
	}
	if (!cp->ps_seen[ch - CP_PS_CH_FIRST]) {
		cp->ps_seen[ch - CP_PS_CH_FIRST] = true;
		dev_info(cp->dev, "PS DL on ch %u\n", ch);
	}
	(void)src;
	cp->rx_dropped++;
	return false;
}

void cp_ps_wake(struct cp_dev *cp)
{
	(void)cp;
}
