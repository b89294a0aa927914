/*
 * edgelink: the Exynos 9820 DisplayPort controller behind the USB-C port, a
 * DRM bridge whose stream runs only through edgelink_stream_on/off.
 */
#pragma once

#include "edgelink.h"

#include <drm/display/drm_dp_helper.h>
#include <drm/drm_bridge.h>
#include <linux/clk.h>
#include <linux/debugfs.h>
#include <linux/gpio/consumer.h>
#include <linux/io.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/phy/phy.h>
#include <linux/types.h>
#include <linux/workqueue.h>

/* Offsets from regs. Names prefixed DP_AUX sit at 0x1000, link-training ones at 0x3000, SST video
   at 0x5000 and MST masks at 0x6000. Names without an offset-like value are bits of the register
   named just above them. */
#define DP_VERSION 0x0000
#define DP_SW_RESET 0x0004
#define DP_LANE_COUNT 0x0010
#define DP_PLL_CTRL 0x0014
#define DP_PHY_CTRL 0x0018
#define DP_POWER_CTRL 0x001c
#define DP_POWER_LINK BIT(0)
#define DP_POWER_LH_REQ BIT(4)
#define DP_POWER_LH_ACK BIT(5)
#define DP_PHY_STATUS 0x002c
#define DP_PHY_PLL_LOCKED BIT(4)
#define DP_INT_MASK 0x0108
#define DP_INT_CTRL 0x010c

#define DP_AUX_CTRL 0x1000
#define DP_AUX_START 0x1004
#define DP_AUX_CLEAR 0x1008
#define DP_AUX_ADDR_ONLY 0x100c
#define DP_AUX_REQUEST 0x1010
#define DP_AUX_CTRL2 0x1014
#define DP_AUX_MON1 0x1018
#define DP_AUX_MON2 0x101c
/* TX_DATA and RX_DATA each start four word registers. The 16-byte payload limit keeps TX within
   0x1030-0x103c. */
#define DP_AUX_TX_DATA 0x1030
#define DP_AUX_RX_DATA 0x1040

#define DP_TRAINING 0x3000
#define DP_LANE_MAP 0x3004
#define DP_SCRAMBLE 0x3008

#define DP_VIDEO_CTRL0 0x5000
/* Bits of DP_VIDEO_CTRL0, a register shared with audio, so writes to it go through
   dp_update_shared. */
#define DP_ENHANCED_FRAMING BIT(5)
#define DP_VIDEO_BIT6 BIT(6)
#define DP_VIDEO_BIT11 BIT(11)
#define DP_SST_INT_MASK0 0x5024
#define DP_SST_INT_MASK1 0x5028
#define DP_SST_INT_CTRL 0x502c
#define DP_MVID0 0x5044
#define DP_NVID0 0x5048
#define DP_MVID1 0x504c
#define DP_NVID1 0x5050
#define DP_TU_INT 0x5080
#define DP_TU_FRAC 0x5084
#define DP_TU_RANGE 0x5088
#define DP_TU_SET 0x508c
#define DP_TU2_INT 0x5090
#define DP_TU2_FRAC 0x5094
#define DP_TU2_RANGE 0x5098
#define DP_TU2_SET 0x509c
#define DP_VIDEO_MASTER 0x5104
#define DP_VIDEO_CTRL 0x5400
#define DP_VIDEO_ENABLE 0x5404
#define DP_VIDEO_TIMING_SET 0x5408
#define DP_H_TOTAL 0x5414
#define DP_V_TOTAL 0x5418
#define DP_H_FRONT_PORCH 0x541c
#define DP_H_BACK_PORCH 0x5420
#define DP_H_ACTIVE 0x5424
#define DP_V_FRONT_PORCH 0x5428
#define DP_V_BACK_PORCH 0x542c
#define DP_V_ACTIVE 0x5430
#define DP_BIST_CTRL 0x5450
#define DP_BIST_ON BIT(3)
#define DP_VIDEO_STATUS 0x5460
#define DP_MST_INT_MASK0 0x6024
#define DP_MST_INT_MASK1 0x6028

/* One controller. It embeds the bridge, so bridge_to_dp recovers it, and it lives as long as the
   bridge does. */
struct e9820_dp {
	struct drm_bridge bridge;
	struct device *dev;
	void __iomem *regs;
	struct clk *gtc;
	struct phy *phy;
	struct gpio_desc *aux_en;
	struct gpio_desc *sbu_sel;
	struct gpio_desc *port_gpio;
	struct drm_dp_aux aux;
	/* Taken by get_modes, detach and remove around power, CEC registration and gone. The link-core
	   functions below expect it held. */
	struct mutex lock;
	struct dentry *debugfs;
	/* Read without the lock by the AUX transfer and the CEC poll. */
	bool powered;
	bool trained;
	u32 lanes;
	bool bist;
	bool video;
	bool lh;
	int port;
	u32 rate;
	/* Receiver caps from the last successful get_modes read. They are valid only while dpcd_valid
	   is set, which unplug clears. */
	u8 dpcd[DP_RECEIVER_CAP_SIZE];
	bool dpcd_valid;
	struct notifier_block nb;
	struct work_struct hpd_work;
	struct delayed_work cec_work;
	bool cec_registered;
	bool cec_active;
	/* Written by the port notifier with IRQ_HPD stripped. Bit 0 is HPD, and it is read with
	   READ_ONCE by detect, mode_valid and the works. */
	unsigned long port_state;
	/* Set between the bridge's hpd_enable and hpd_disable, which gates drm_bridge_hpd_notify. */
	bool hpd_enabled;
	/* The device was unbound: the bridge outlives its resources. */
	bool gone;
	/* Remove has begun: waits for the sink end at once. */
	bool unbinding;
};

static inline struct e9820_dp *bridge_to_dp(struct drm_bridge *bridge)
{
	return container_of(bridge, struct e9820_dp, bridge);
}

static inline u32 dp_read(struct e9820_dp *dp, u32 reg)
{
	return readl((u8 __iomem *)dp->regs + reg);
}

static inline void dp_write(struct e9820_dp *dp, u32 reg, u32 val)
{
	writel(val, (u8 __iomem *)dp->regs + reg);
}

/* Read-modify-write of registers edgelink alone owns. */
static inline void dp_update(struct e9820_dp *dp, u32 reg, u32 mask, u32 val)
{
	/* The mask bits are cleared and then val is ORed in unmasked. dp_update(dp, DP_AUX_CTRL, 0,
	   BIT(12) | BIT(13)) only sets those two bits. */
	dp_write(dp, reg, (dp_read(dp, reg) & ~mask) | val);
}

/* 0x001C and 0x5000, shared with the audio side. */
static inline void dp_update_shared(struct e9820_dp *dp, u32 reg, u32 mask, u32 val)
{
	/* Goes through e9820_dp_update_shared rather than a plain read-modify-write like dp_update. */
	e9820_dp_update_shared((u8 __iomem *)dp->regs + reg, mask, val);
}

extern const struct drm_display_mode e9820_dp_bist_mode;

/* The lowest link rate (kHz) training runs at. */
#define E9820_DP_MIN_RATE 270000

/* Link core; all with lock held. */
int e9820_dp_power_on(struct e9820_dp *dp);
/* Each call below expects lock held. */
void e9820_dp_power_off(struct e9820_dp *dp);
int e9820_dp_train(struct e9820_dp *dp);
/* The lane count for a given port state. mode_valid uses it for its bandwidth limit. */
u32 e9820_dp_link_lanes(const struct e9820_dp *dp, u32 port_state);
int e9820_dp_video(struct e9820_dp *dp, bool on, bool bist, const struct drm_display_mode *mode);
int e9820_dp_lh(struct e9820_dp *dp, bool on);
int e9820_dp_wait_pll(struct e9820_dp *dp);
void e9820_dp_set_pattern(struct e9820_dp *dp, unsigned int pattern);
int e9820_dp_set_drive(struct e9820_dp *dp, const u8 swing[4], const u8 pre[4]);
void e9820_dp_adjust(const u8 link_status[DP_LINK_STATUS_SIZE], u32 lanes, u8 swing[4], u8 pre[4]);

/* Creates the debugfs entries under dp->debugfs. Probe failure and remove delete them recursively. */
void e9820_dp_debugfs_init(struct e9820_dp *dp);
