/*
 * Describes the bus between a sensor and its receiver: the bus kind and, for MIPI CSI-2, the data
 * and clock lanes, their count and polarities, and clock-mode flags such as
 * V4L2_MBUS_CSI2_NONCONTINUOUS_CLOCK.
 */
#pragma once
#include <linux/v4l2-mediabus.h>

enum v4l2_mbus_type {
	V4L2_MBUS_UNKNOWN,
	V4L2_MBUS_PARALLEL,
	V4L2_MBUS_BT656,
	V4L2_MBUS_CSI1,
	V4L2_MBUS_CCP2,
	V4L2_MBUS_CSI2_DPHY,
	V4L2_MBUS_CSI2_CPHY,
	V4L2_MBUS_DPI,
	V4L2_MBUS_INVALID,
};

#define V4L2_MBUS_CSI2_MAX_DATA_LANES 8

struct v4l2_mbus_config_mipi_csi2 {
	unsigned int flags;
	unsigned char data_lanes[V4L2_MBUS_CSI2_MAX_DATA_LANES];
	unsigned char clock_lane;
	unsigned char num_data_lanes;
	/* Has one slot more than the data-lane maximum, which leaves room for the clock lane's
	   polarity. */
	bool lane_polarities[1 + V4L2_MBUS_CSI2_MAX_DATA_LANES];
};

#define V4L2_MBUS_CSI2_NONCONTINUOUS_CLOCK (1U << 0)
