#pragma once
/* DisplayPort configuration of a generic PHY. */
#include <linux/types.h>

struct phy_configure_opts_dp {
	unsigned int link_rate; /* Mb/s per lane: 1620, 2700, 5400, 8100 */
	unsigned int lanes;
	unsigned int voltage[4];
	unsigned int pre[4];
	u8 ssc : 1;
	u8 set_rate : 1;
	u8 set_lanes : 1;
	u8 set_voltages : 1;
};
