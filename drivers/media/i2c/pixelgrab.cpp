// SPDX-License-Identifier: GPL-2.0
/*
 * pixelgrab: the handset's Samsung image sensors S5K3P9, S5K3J1 and S5K2L4
 * on I2C, each a V4L2 sensor subdevice with one source pad. One model record
 * per chip holds everything that differs between them; the code is shared.
 * The sensor is powered only while it streams (and at probe, to read its
 * identity); its focus actuator, when the node names one, is kept powered
 * through runtime PM while it streams.
 */
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/gpio/consumer.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/pm_runtime.h>
#include <linux/property.h>
#include <linux/regulator/consumer.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/unaligned.h>
#include <media/v4l2-async.h>
#include <media/v4l2-common.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-fwnode.h>
#include <media/v4l2-subdev.h>

#include "pixelgrab_tables.h"

// Register addresses are 16 bits and go on the wire big-endian, as do their 16-bit values.
#define S5K3P9_REG_MODEL_ID 0x0000
#define S5K3P9_REG_REVISION 0x0002
#define S5K3P9_REG_MODE_SELECT 0x0100 /* high byte; the low byte is 0x0101, image orientation */
#define S5K3P9_REG_EXPOSURE 0x0202
#define S5K3P9_REG_ANALOGUE_GAIN 0x0204
#define S5K3P9_REG_FRAME_LENGTH 0x0340
#define S5K3P9_REG_TEST_PATTERN 0x0600
// These two writes are made just before stream-on, only for models whose extra_stream_on_writes is
// set.
#define S5K3P9_REG_EXTRA_ON_A 0x0A70
#define S5K3P9_REG_EXTRA_ON_B 0x0A72
#define S5K3P9_REG_DATA_PORT 0x6F12 /* writes at the pointer, which then advances */
// The page register is written with 0x4000 before the mode-select write, both when streaming
// starts and when it stops.
#define S5K3P9_REG_PAGE 0xFCFC
#define S5K3P9_PAGE_REGISTERS 0x4000
// A table entry with this address is a pause, not a write: its value is a sleep in microseconds.
#define S5K3P9_TABLE_PAUSE 0xFFFF

#define S5K3P9_MCLK_HZ 26000000
// This limit sizes the supply arrays; the s5k2l4 model uses all seven.
#define S5K3P9_MAX_SUPPLIES 7
#define S5K3P9_BURST_LIMIT 300
// The frame-length register is 16 bits, so vblank can reach at most 65535 minus the mode height.
#define S5K3P9_FRAME_LENGTH_MAX 65535
#define S5K3P9_GAIN_MIN 32
#define S5K3P9_GAIN_MAX 512

// This is the number of consecutive data-port words sent in one I2C message, clamped to 1..300 on
// each table write. It is writable at runtime, hence READ_ONCE. The default of 1 sends every word
// on its own.
static unsigned int burst_max = 1;
module_param(burst_max, uint, 0644);
MODULE_PARM_DESC(burst_max, "words per 0x6f12 burst (the pointer auto-increments)");

// The rotations apply only when the firmware node gives none: rot_front for the s5k3j1 model and
// rot_back for the others. A negative value leaves rotation unset.
static int rot_back = 90;
module_param(rot_back, int, 0444);

static int rot_front = 270;
module_param(rot_front, int, 0444);

static bool full_modes;
module_param(full_modes, bool, 0444);
MODULE_PARM_DESC(full_modes,
		 "offer modes that send PD data on VC1 (the S5K2L4's 4032-wide ones; broken until the CSIS filters VC1)");

// When the identity read fails at probe, power stays on this many milliseconds before it is
// removed; 0 means no wait.
static unsigned int probe_hold_ms;
module_param(probe_hold_ms, uint, 0644);

// Blanking comes from these totals: hblank = line_length - width and vblank = frame_length -
// height. For example, 2304x1728 gives hblank 2784 and vblank 104. extra_regs, when set, are
// written after regs.
struct s5k3p9_mode {
	u32 width, height;
	u32 line_length;  /* pixel clocks per line, blanking included */
	u32 frame_length; /* lines per frame, blanking included */
	u64 pixel_rate;
	const struct s5k3p9_reg *regs;
	u32 num_regs;
	u32 link_freq_index;
	const struct s5k3p9_reg *extra_regs;
	u32 num_extra_regs;
};

// Everything that differs between chips lives here. Supplies are enabled in index order and
// disabled in reverse. With reset_after_clock, the reset is released after the clock, followed by
// reset_delay_us. Modes before first_offered_mode are hidden unless full_modes is set. Exposure
// may reach at most frame length minus exposure_margin.
struct s5k3p9_model {
	const char *name;
	const char *supply_names[S5K3P9_MAX_SUPPLIES]; /* in power-on order */
	u32 num_supplies;
	u32 clock_delay_us;
	bool reset_after_clock;
	u32 reset_delay_us;
	const struct s5k3p9_reg *pre_init;
	u32 num_pre_init;
	const struct s5k3p9_reg *global;
	u32 num_global;
	const struct s5k3p9_mode *modes;
	u32 num_modes;
	u32 first_offered_mode;
	const struct s5k3p9_reg *post;
	u32 num_post;
	bool extra_stream_on_writes;
	u32 mbus_code;
	// This single 16-bit write covers both the mode-select byte and the following orientation
	// byte.
	u16 stream_on_value;
	const s64 *link_freqs;
	u32 num_link_freqs;
	u32 exposure_min;
	u32 exposure_margin;
};

// mode is the active mode; it starts at the first offered one. streaming gates whether control
// changes reach the chip. actuator is looked up on the first stream and kept until remove.
// actuator_held records a runtime PM reference taken on it.
struct s5k3p9_sensor {
	struct i2c_client *client;
	struct v4l2_subdev sd;
	struct media_pad pad;
	struct clk *mclk;
	struct gpio_desc *reset;
	const struct s5k3p9_model *model;
	struct regulator_bulk_data supplies[S5K3P9_MAX_SUPPLIES];
	struct v4l2_ctrl_handler ctrls;
	struct v4l2_ctrl *pixel_rate;
	struct v4l2_ctrl *link_freq;
	struct v4l2_ctrl *hblank;
	struct v4l2_ctrl *vblank;
	struct v4l2_ctrl *exposure;
	const struct s5k3p9_mode *mode;
	u8 streaming;
	struct device *actuator;
	u8 actuator_held;
};

// The macro expands to a table and its length, filling a pointer field and a count field together.
#define TABLE(t) t, ARRAY_SIZE(t)

static const s64 s5k3p9_link_freqs[] = {1027000000};
static const s64 s5k3j1_link_freqs[] = {903500000};
// The s5k2l4 model's 4032x2268 mode uses link frequency index 1; all other modes use index 0.
static const s64 s5k2l4_link_freqs[] = {1027000000, 1088750000};

static const struct s5k3p9_mode s5k3p9_modes[] = {
	{2304, 1728, 5088, 1832, 559619047, TABLE(s5k3p9_mode_2304x1728), 0, nullptr, 0},
	{1152, 864, 5088, 982, 559619047, TABLE(s5k3p9_mode_1152x864), 0, nullptr, 0},
};

static const struct s5k3p9_mode s5k3j1_modes[] = {
	{1824, 1368, 18752, 1431, 806000000, TABLE(s5k3j1_mode_1824x1368), 0, nullptr, 0},
	{3648, 2736, 9384, 2864, 807720000, TABLE(s5k3j1_mode_3648x2736), 0, nullptr, 0},
};

// The first two modes are 4032 wide. first_offered_mode 2 hides them unless full_modes is set.
static const struct s5k3p9_mode s5k2l4_modes[] = {
	{4032, 3024, 11392, 12640, 4321776000ULL, TABLE(s5k2l4_mode_4032x3024), 0, TABLE(s5k2l4_ln2)},
	{4032, 2268, 14880, 4836, 4321776000ULL, TABLE(s5k2l4_mode_4032x2268_60), 1, nullptr, 0},
	{2016, 1134, 3520, 5112, 4321776000ULL, TABLE(s5k2l4_mode_2016x1134), 0, nullptr, 0},
	{1008, 756, 4928, 7296, 4321776000ULL, TABLE(s5k2l4_mode_1008x756), 0, nullptr, 0},
};

static const struct s5k3p9_model s5k3p9_data = {
	.name = "s5k3p9",
	.supply_names = {"vddext", "avdd", "dvdd", "dovdd"},
	.num_supplies = 4,
	.clock_delay_us = 1100,
	.reset_after_clock = false,
	.reset_delay_us = 0,
	.pre_init = nullptr,
	.num_pre_init = 0,
	.global = s5k3p9_global,
	.num_global = ARRAY_SIZE(s5k3p9_global),
	.modes = s5k3p9_modes,
	.num_modes = ARRAY_SIZE(s5k3p9_modes),
	.first_offered_mode = 0,
	.post = s5k3p9_dualsync_master,
	.num_post = ARRAY_SIZE(s5k3p9_dualsync_master),
	.extra_stream_on_writes = false,
	.mbus_code = MEDIA_BUS_FMT_SGRBG10_1X10,
	.stream_on_value = 0x0100,
	.link_freqs = s5k3p9_link_freqs,
	.num_link_freqs = ARRAY_SIZE(s5k3p9_link_freqs),
	.exposure_min = 7,
	.exposure_margin = 8,
};

static const struct s5k3p9_model s5k3j1_data = {
	.name = "s5k3j1",
	.supply_names = {"vddext", "afvdd", "avdd", "dovdd", "dvdd"},
	.num_supplies = 5,
	.clock_delay_us = 9000,
	.reset_after_clock = false,
	.reset_delay_us = 0,
	.pre_init = nullptr,
	.num_pre_init = 0,
	.global = s5k3j1_global,
	.num_global = ARRAY_SIZE(s5k3j1_global),
	.modes = s5k3j1_modes,
	.num_modes = ARRAY_SIZE(s5k3j1_modes),
	.first_offered_mode = 0,
	.post = nullptr,
	.num_post = 0,
	.extra_stream_on_writes = true,
	.mbus_code = MEDIA_BUS_FMT_SGRBG10_1X10,
	.stream_on_value = 0x0100,
	.link_freqs = s5k3j1_link_freqs,
	.num_link_freqs = ARRAY_SIZE(s5k3j1_link_freqs),
	.exposure_min = 2,
	.exposure_margin = 4,
};

// The s5k2l4 model releases reset after the clock and then waits 3 ms. Its pre_init table is
// written before the global table.
static const struct s5k3p9_model s5k2l4_data = {
	.name = "s5k2l4",
	.supply_names = {"vddret", "avdd", "avdd2", "dvdd", "afvdd", "dovdd", "vddq"},
	.num_supplies = 7,
	.clock_delay_us = 1500,
	.reset_after_clock = true,
	.reset_delay_us = 3000,
	.pre_init = s5k2l4_tnp,
	.num_pre_init = ARRAY_SIZE(s5k2l4_tnp),
	.global = s5k2l4_global,
	.num_global = ARRAY_SIZE(s5k2l4_global),
	.modes = s5k2l4_modes,
	.num_modes = ARRAY_SIZE(s5k2l4_modes),
	.first_offered_mode = 2,
	.post = nullptr,
	.num_post = 0,
	.extra_stream_on_writes = false,
	.mbus_code = MEDIA_BUS_FMT_SGRBG10_1X10,
	.stream_on_value = 0x0103,
	.link_freqs = s5k2l4_link_freqs,
	.num_link_freqs = ARRAY_SIZE(s5k2l4_link_freqs),
	.exposure_min = 16,
	.exposure_margin = 48,
};

// The menu index is written unchanged to the test-pattern register; index 0 is "Disabled".
static const char *const s5k3p9_test_pattern_menu[] = {
	"Disabled", "Solid Colour", "Colour Bars", "Fade To Grey Colour Bars", "PN9",
};

static inline struct s5k3p9_sensor *to_s5k3p9(struct v4l2_subdev *sd)
{
	return container_of(sd, struct s5k3p9_sensor, sd);
}

/* Index of the first mode offered: the 4032-wide S5K2L4 modes only with full_modes. */
static u32 s5k3p9_first_mode(const struct s5k3p9_model *model)
{
	return full_modes ? 0 : model->first_offered_mode;
}

// The read is two messages in one transfer, writing the register address and then reading two
// bytes. A partial transfer becomes -EIO.
static int s5k3p9_read(struct s5k3p9_sensor *sensor, u16 reg, u16 *val)
{
	struct i2c_client *client = sensor->client;
	u8 addr[2], data[2];
	struct i2c_msg msgs[2] = {
		{.addr = client->addr, .flags = 0, .len = 2, .buf = addr},
		{.addr = client->addr, .flags = I2C_M_RD, .len = 2, .buf = data},
	};

	put_unaligned_be16(reg, addr);
	int ret = i2c_transfer(client->adapter, msgs, ARRAY_SIZE(msgs));
	if (ret != ARRAY_SIZE(msgs))
		return ret < 0 ? ret : -EIO;
	*val = get_unaligned_be16(data);
	return 0;
}

/* One message: the register, then count big-endian values from it on. */
static int s5k3p9_send(struct s5k3p9_sensor *sensor, u16 reg, const struct s5k3p9_reg *vals, u32 count)
{
	struct i2c_client *client = sensor->client;
	// The length is 2 address bytes plus 2 per value; 300 values give 602, well within u16. Only
	// the first entry's address is sent; the rest rely on the port advancing by itself.
	u16 len = (u16)(2 + 2 * count);
	/* Heap, not stack: the bus may move it by DMA. */
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	put_unaligned_be16(reg, buf);
	for (u32 i = 0; i < count; i++)
		put_unaligned_be16(vals[i].val, buf + 2 + 2 * i);
	struct i2c_msg msg = {.addr = client->addr, .flags = 0, .len = len, .buf = buf};
	int ret = i2c_transfer(client->adapter, &msg, 1);
	kfree(buf);
	if (ret < 0)
		return ret;
	// i2c_transfer returns the number of messages completed, so anything but 1 is an error.
	return ret == 1 ? 0 : -EIO;
}

static int s5k3p9_write(struct s5k3p9_sensor *sensor, u16 reg, u16 val)
{
	struct s5k3p9_reg entry = {reg, val};
	return s5k3p9_send(sensor, reg, &entry, 1);
}

// Consecutive data-port entries are merged into one message of up to burst_max words; every other
// address gets a message of its own. With burst_max 4, six data-port entries in a row go as 4 then
// 2. The first failure stops the table and is returned.
static int s5k3p9_write_table(struct s5k3p9_sensor *sensor, const struct s5k3p9_reg *regs, u32 num)
{
	u32 limit = clamp(READ_ONCE(burst_max), 1U, (unsigned int)S5K3P9_BURST_LIMIT);

	for (u32 i = 0; i < num;) {
		u16 reg = regs[i].addr;
		u32 count = 1;
		int ret;

		if (reg == S5K3P9_TABLE_PAUSE) {
			// The sleep lasts between val and val + 100 microseconds.
			usleep_range(regs[i].val, regs[i].val + 100);
			i++;
			continue;
		}
		if (reg == S5K3P9_REG_DATA_PORT)
			while (i + count < num && count < limit && regs[i + count].addr == S5K3P9_REG_DATA_PORT)
				count++;
		ret = s5k3p9_send(sensor, reg, &regs[i], count);
		if (ret) {
			dev_err(&sensor->client->dev, "write %#06x: %d\n", reg, ret);
			return ret;
		}
		i += count;
	}
	return 0;
}

// Reset is held asserted while supplies come up in model order, followed by 1 ms. For example, the
// s5k3p9 model then releases reset, starts the clock and waits 1.1 ms. The s5k2l4 model instead
// starts the clock, waits 1.5 ms, releases reset and waits 3 ms.
static int s5k3p9_power_on(struct s5k3p9_sensor *sensor)
{
	const struct s5k3p9_model *model = sensor->model;
	u32 i;
	int ret;

	gpiod_set_value_cansleep(sensor->reset, 1);
	for (i = 0; i < model->num_supplies; i++) {
		ret = regulator_enable(sensor->supplies[i].consumer);
		if (ret) {
			// Counting i down disables only the supplies already enabled, in reverse.
			while (i--)
				regulator_disable(sensor->supplies[i].consumer);
			return ret;
		}
	}
	usleep_range(1000, 1100);
	if (!model->reset_after_clock)
		gpiod_set_value_cansleep(sensor->reset, 0);
	ret = clk_prepare_enable(sensor->mclk);
	if (ret) {
		// If the clock fails, reset is asserted again and every supply is disabled in reverse
		// order.
		gpiod_set_value_cansleep(sensor->reset, 1);
		for (i = model->num_supplies; i--;)
			regulator_disable(sensor->supplies[i].consumer);
		return ret;
	}
	usleep_range(model->clock_delay_us, model->clock_delay_us + 400);
	if (model->reset_after_clock) {
		gpiod_set_value_cansleep(sensor->reset, 0);
		usleep_range(model->reset_delay_us, model->reset_delay_us + 400);
	}
	return 0;
}

// Power-off is the reverse of power-on: clock off, reset asserted, then supplies from last to
// first.
static void s5k3p9_power_off(struct s5k3p9_sensor *sensor)
{
	clk_disable_unprepare(sensor->mclk);
	gpiod_set_value_cansleep(sensor->reset, 1);
	for (u32 i = sensor->model->num_supplies; i--;)
		regulator_disable(sensor->supplies[i].consumer);
}

/* The focus actuator is optional at every step: the stream goes on without it. */
static void s5k3p9_hold_actuator(struct s5k3p9_sensor *sensor)
{
	struct device *dev = &sensor->client->dev;

	if (!sensor->actuator) {
		struct fwnode_handle *node = fwnode_find_reference(dev_fwnode(dev), "lens-focus", 0);
		if (!IS_ERR(node)) {
			// The client found this way carries a device reference, which remove drops with
			// put_device.
			struct i2c_client *lens = i2c_find_device_by_fwnode(node);
			/* The device keeps its own reference to the node. */
			fwnode_handle_put(node);
			if (lens)
				sensor->actuator = &lens->dev;
		}
	}
	if (sensor->actuator)
		sensor->actuator_held = pm_runtime_resume_and_get(sensor->actuator) == 0;
}

static void s5k3p9_release_actuator(struct s5k3p9_sensor *sensor)
{
	// Clearing the flag makes a second release, from remove after a failed start, do nothing.
	if (!sensor->actuator_held)
		return;
	pm_runtime_put(sensor->actuator);
	sensor->actuator_held = 0;
}

static int s5k3p9_set_ctrl(struct v4l2_ctrl *ctrl)
{
	struct s5k3p9_sensor *sensor = container_of(ctrl->handler, struct s5k3p9_sensor, ctrls);
	const struct s5k3p9_model *model = sensor->model;

	// A vblank change always moves the exposure range, streaming or not, so exposure stays at most
	// height + vblank - margin. For example, 1728 + 104 - 8 = 1824 on the s5k3p9 model, and the
	// current value is clamped down to fit.
	if (ctrl->id == V4L2_CID_VBLANK) {
		s64 max = (s64)sensor->mode->height + ctrl->val - model->exposure_margin;
		int ret = __v4l2_ctrl_modify_range(sensor->exposure, model->exposure_min, max, 1,
						   min_t(s64, sensor->exposure->cur.val, max));
		if (ret)
			return ret;
	}
	// While the sensor is off, values are only cached; enable_streams writes them all once
	// powered.
	if (!sensor->streaming)
		return 0;
	switch (ctrl->id) {
	case V4L2_CID_VBLANK:
		// Frame length is written as height + vblank, the total line count.
		return s5k3p9_write(sensor, S5K3P9_REG_FRAME_LENGTH, (u16)(sensor->mode->height + ctrl->val));
	case V4L2_CID_EXPOSURE:
		return s5k3p9_write(sensor, S5K3P9_REG_EXPOSURE, (u16)ctrl->val);
	case V4L2_CID_ANALOGUE_GAIN:
		return s5k3p9_write(sensor, S5K3P9_REG_ANALOGUE_GAIN, (u16)ctrl->val);
	case V4L2_CID_TEST_PATTERN:
		return s5k3p9_write(sensor, S5K3P9_REG_TEST_PATTERN, (u16)ctrl->val);
	// The other controls (read-only or fixed) have nothing to write.
	default:
		return 0;
	}
}

static const struct v4l2_ctrl_ops s5k3p9_ctrl_ops = {
	.s_ctrl = s5k3p9_set_ctrl,
};

// Every mode shares the model's one bus code and is reported as raw, unscaled data.
static void s5k3p9_fill_format(const struct s5k3p9_sensor *sensor, const struct s5k3p9_mode *mode,
			       struct v4l2_mbus_framefmt *fmt)
{
	memset(fmt, 0, sizeof(*fmt));
	fmt->width = mode->width;
	fmt->height = mode->height;
	fmt->code = sensor->model->mbus_code;
	fmt->field = V4L2_FIELD_NONE;
	fmt->colorspace = V4L2_COLORSPACE_RAW;
	fmt->ycbcr_enc = V4L2_YCBCR_ENC_601;
	fmt->quantization = V4L2_QUANTIZATION_FULL_RANGE;
	fmt->xfer_func = V4L2_XFER_FUNC_NONE;
}

// Both try and active state start at the first offered mode, matching the mode probe selects.
static int s5k3p9_init_state(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	struct s5k3p9_sensor *sensor = to_s5k3p9(sd);
	const struct s5k3p9_model *model = sensor->model;

	s5k3p9_fill_format(sensor, &model->modes[s5k3p9_first_mode(model)], v4l2_subdev_state_get_format(state, 0));
	return 0;
}

static int s5k3p9_enum_mbus_code(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
				 struct v4l2_subdev_mbus_code_enum *code)
{
	if (code->index > 0)
		return -EINVAL;
	code->code = to_s5k3p9(sd)->model->mbus_code;
	return 0;
}

// Indexes count from the first offered mode. For example, the s5k2l4 model without full_modes
// offers 4 - 2 = 2 sizes, and index 0 is 2016x1134. Each size is exact, so min equals max.
static int s5k3p9_enum_frame_size(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
				  struct v4l2_subdev_frame_size_enum *fse)
{
	const struct s5k3p9_model *model = to_s5k3p9(sd)->model;
	u32 first = s5k3p9_first_mode(model);

	if (fse->code != model->mbus_code || fse->index >= model->num_modes - first)
		return -EINVAL;
	const struct s5k3p9_mode *mode = &model->modes[first + fse->index];
	fse->min_width = fse->max_width = mode->width;
	fse->min_height = fse->max_height = mode->height;
	return 0;
}

// Pixel rate, link frequency and hblank are pinned to the mode. vblank may range from the mode's
// own value up to 65535 - height and is reset to that value, and exposure follows. For example,
// 3648x2736 gives hblank 5736, vblank 128..62799 and exposure at most 2860. The caller must hold
// the control lock.
static int s5k3p9_update_controls(struct s5k3p9_sensor *sensor, const struct s5k3p9_mode *mode)
{
	const struct s5k3p9_model *model = sensor->model;
	s64 hblank = mode->line_length - mode->width;
	s64 vblank = mode->frame_length - mode->height;
	int ret;

	ret = __v4l2_ctrl_modify_range(sensor->pixel_rate, mode->pixel_rate, mode->pixel_rate, 1, mode->pixel_rate);
	if (!ret)
		ret = __v4l2_ctrl_s_ctrl(sensor->link_freq, mode->link_freq_index);
	if (!ret)
		ret = __v4l2_ctrl_modify_range(sensor->hblank, hblank, hblank, 1, hblank);
	if (!ret)
		ret = __v4l2_ctrl_modify_range(sensor->vblank, vblank, S5K3P9_FRAME_LENGTH_MAX - mode->height, 1,
					       vblank);
	if (!ret)
		ret = __v4l2_ctrl_s_ctrl(sensor->vblank, vblank);
	if (!ret) {
		s64 max = mode->height + sensor->vblank->cur.val - model->exposure_margin;
		ret = __v4l2_ctrl_modify_range(sensor->exposure, model->exposure_min, max, 1,
					       min_t(s64, sensor->exposure->cur.val, max));
	}
	return ret;
}

static int s5k3p9_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, struct v4l2_subdev_format *fmt)
{
	struct s5k3p9_sensor *sensor = to_s5k3p9(sd);
	const struct s5k3p9_model *model = sensor->model;
	u32 first = s5k3p9_first_mode(model);
	// The nearest size is searched among offered modes only.
	const struct s5k3p9_mode *mode = v4l2_find_nearest_size(&model->modes[first], model->num_modes - first,
								 width, height, fmt->format.width, fmt->format.height);

	// Only the active format is refused while streaming; try formats may always change.
	if (fmt->which == V4L2_SUBDEV_FORMAT_ACTIVE && sensor->streaming)
		return -EBUSY;
	s5k3p9_fill_format(sensor, mode, &fmt->format);
	*v4l2_subdev_state_get_format(state, fmt->pad) = fmt->format;
	if (fmt->which != V4L2_SUBDEV_FORMAT_ACTIVE)
		return 0;
	// The active mode chosen here is what enable_streams programs next.
	sensor->mode = mode;
	return s5k3p9_update_controls(sensor, mode);
}

static int s5k3p9_get_selection(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
				struct v4l2_subdev_selection *sel)
{
	const struct s5k3p9_model *model = to_s5k3p9(sd)->model;
	u32 native_w = 0, native_h = 0;

	if (sel->pad != 0)
		return -EINVAL;
	// The native size is the largest width and largest height over all modes, hidden ones
	// included.
	for (u32 i = 0; i < model->num_modes; i++) {
		native_w = max(native_w, model->modes[i].width);
		native_h = max(native_h, model->modes[i].height);
	}
	switch (sel->target) {
	case V4L2_SEL_TGT_CROP_DEFAULT:
	case V4L2_SEL_TGT_CROP_BOUNDS:
	case V4L2_SEL_TGT_NATIVE_SIZE:
		sel->r.left = 0;
		sel->r.top = 0;
		sel->r.width = native_w;
		sel->r.height = native_h;
		return 0;
	case V4L2_SEL_TGT_CROP: {
		const struct v4l2_mbus_framefmt *fmt = v4l2_subdev_state_get_format(state, 0);
		/* The mode's binning factor times its size, centred on the array. */
		u32 w = fmt->width * (native_w / fmt->width);
		u32 h = fmt->height * (native_h / fmt->height);
		// For example, the s5k2l4 model at 2016x1134 gives factor 2 both ways: 4032x2268, with top
		// (3024 - 2268) / 2 = 378.
		sel->r.left = (s32)(native_w - w) / 2;
		sel->r.top = (s32)(native_h - h) / 2;
		sel->r.width = w;
		sel->r.height = h;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

// The start order is power, actuator, 3 ms, pre-init, global, 3 ms, mode table, 3 ms, extra and
// post tables, page, controls, optional extra writes, then stream-on. Any failure clears
// streaming, releases the actuator and powers off. The stream mask is not used with the single
// pad.
static int s5k3p9_enable_streams(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, u32 pad,
				 u64 streams_mask)
{
	struct s5k3p9_sensor *sensor = to_s5k3p9(sd);
	const struct s5k3p9_model *model = sensor->model;
	const struct s5k3p9_mode *mode = sensor->mode;
	int ret;

	ret = s5k3p9_power_on(sensor);
	if (ret)
		return ret;
	s5k3p9_hold_actuator(sensor);
	usleep_range(3000, 3100);

	if (model->pre_init) {
		ret = s5k3p9_write_table(sensor, model->pre_init, model->num_pre_init);
		if (ret)
			goto fail;
	}
	ret = s5k3p9_write_table(sensor, model->global, model->num_global);
	if (ret)
		goto fail;
	usleep_range(3000, 3100);
	ret = s5k3p9_write_table(sensor, mode->regs, mode->num_regs);
	if (ret)
		goto fail;
	usleep_range(3000, 3100);
	if (mode->extra_regs) {
		ret = s5k3p9_write_table(sensor, mode->extra_regs, mode->num_extra_regs);
		if (ret)
			goto fail;
	}
	if (model->post) {
		ret = s5k3p9_write_table(sensor, model->post, model->num_post);
		if (ret)
			goto fail;
	}
	ret = s5k3p9_write(sensor, S5K3P9_REG_PAGE, S5K3P9_PAGE_REGISTERS);
	if (ret)
		goto fail;

	/* The controls go to the sensor only while streaming: all of them now. */
	sensor->streaming = 1;
	// This calls set_ctrl for every control. It needs the control lock, which is the subdev state
	// lock held here.
	ret = __v4l2_ctrl_handler_setup(&sensor->ctrls);
	if (ret)
		goto fail;
	if (model->extra_stream_on_writes) {
		msleep(8);
		ret = s5k3p9_write(sensor, S5K3P9_REG_EXTRA_ON_A, 0x0001);
		if (!ret)
			ret = s5k3p9_write(sensor, S5K3P9_REG_EXTRA_ON_B, 0x0100);
		if (ret)
			goto fail;
	}
	ret = s5k3p9_write(sensor, S5K3P9_REG_MODE_SELECT, model->stream_on_value);
	if (ret)
		goto fail;
	return 0;

fail:
	sensor->streaming = 0;
	s5k3p9_release_actuator(sensor);
	s5k3p9_power_off(sensor);
	return ret;
}

static int s5k3p9_disable_streams(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, u32 pad,
				  u64 streams_mask)
{
	struct s5k3p9_sensor *sensor = to_s5k3p9(sd);

	/* The sensor is powered off next: a failed stop changes nothing. */
	s5k3p9_write(sensor, S5K3P9_REG_PAGE, S5K3P9_PAGE_REGISTERS);
	s5k3p9_write(sensor, S5K3P9_REG_MODE_SELECT, 0x0000);
	msleep(20);
	// streaming is cleared before power-off, so later control changes only update cached values.
	sensor->streaming = 0;
	s5k3p9_release_actuator(sensor);
	s5k3p9_power_off(sensor);
	return 0;
}

// The helper turns s_stream calls into enable_streams and disable_streams on pad 0.
static const struct v4l2_subdev_video_ops s5k3p9_video_ops = {
	.s_stream = v4l2_subdev_s_stream_helper,
};

static const struct v4l2_subdev_pad_ops s5k3p9_pad_ops = {
	.enum_mbus_code = s5k3p9_enum_mbus_code,
	.enum_frame_size = s5k3p9_enum_frame_size,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = s5k3p9_set_fmt,
	.get_selection = s5k3p9_get_selection,
	.enable_streams = s5k3p9_enable_streams,
	.disable_streams = s5k3p9_disable_streams,
};

static const struct v4l2_subdev_ops s5k3p9_subdev_ops = {
	.video = &s5k3p9_video_ops,
	.pad = &s5k3p9_pad_ops,
};

static const struct v4l2_subdev_internal_ops s5k3p9_internal_ops = {
	.init_state = s5k3p9_init_state,
};

// Controls start from the probe-time mode. For example, the s5k3p9 model's first mode gives
// exposure 7..1824, defaulting to the maximum.
static int s5k3p9_init_controls(struct s5k3p9_sensor *sensor)
{
	const struct s5k3p9_model *model = sensor->model;
	const struct s5k3p9_mode *mode = sensor->mode;
	struct v4l2_ctrl_handler *hdl = &sensor->ctrls;
	struct v4l2_fwnode_device_properties props;
	s64 hblank = mode->line_length - mode->width;
	s64 vblank = mode->frame_length - mode->height;
	s64 exposure_max = mode->frame_length - model->exposure_margin;

	v4l2_ctrl_handler_init(hdl, 12);
	sensor->pixel_rate = v4l2_ctrl_new_std(hdl, &s5k3p9_ctrl_ops, V4L2_CID_PIXEL_RATE, mode->pixel_rate,
					       mode->pixel_rate, 1, mode->pixel_rate);
	sensor->link_freq = v4l2_ctrl_new_int_menu(hdl, &s5k3p9_ctrl_ops, V4L2_CID_LINK_FREQ,
						   model->num_link_freqs - 1, mode->link_freq_index, model->link_freqs);
	if (sensor->link_freq)
		sensor->link_freq->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	sensor->hblank = v4l2_ctrl_new_std(hdl, &s5k3p9_ctrl_ops, V4L2_CID_HBLANK, hblank, hblank, 1, hblank);
	if (sensor->hblank)
		sensor->hblank->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	sensor->vblank = v4l2_ctrl_new_std(hdl, &s5k3p9_ctrl_ops, V4L2_CID_VBLANK, vblank,
					   S5K3P9_FRAME_LENGTH_MAX - mode->height, 1, vblank);
	sensor->exposure = v4l2_ctrl_new_std(hdl, &s5k3p9_ctrl_ops, V4L2_CID_EXPOSURE, model->exposure_min,
					     exposure_max, 1, exposure_max);
	v4l2_ctrl_new_std(hdl, &s5k3p9_ctrl_ops, V4L2_CID_ANALOGUE_GAIN, S5K3P9_GAIN_MIN, S5K3P9_GAIN_MAX, 1,
			  S5K3P9_GAIN_MIN);
	v4l2_ctrl_new_std_menu_items(hdl, &s5k3p9_ctrl_ops, V4L2_CID_TEST_PATTERN,
				     ARRAY_SIZE(s5k3p9_test_pattern_menu) - 1, 0, 0, s5k3p9_test_pattern_menu);

	/* Unreadable properties only cost the orientation and rotation controls. */
	if (!v4l2_fwnode_device_parse(&sensor->client->dev, &props)) {
		if (props.rotation == V4L2_FWNODE_PROPERTY_UNSET) {
			// strcmp is zero only for the s5k3j1 model, which takes rot_front.
			int rotation = strcmp(model->name, "s5k3j1") ? rot_back : rot_front;
			if (rotation >= 0)
				props.rotation = (unsigned int)rotation;
		}
		v4l2_ctrl_new_fwnode_properties(hdl, &s5k3p9_ctrl_ops, &props);
	}
	// A failed creation is recorded in the handler's error field, so one check covers every
	// control made above.
	if (hdl->error) {
		int ret = hdl->error;
		v4l2_ctrl_handler_free(hdl);
		return ret;
	}
	sensor->sd.ctrl_handler = hdl;
	return 0;
}

static int s5k3p9_probe(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	struct s5k3p9_sensor *sensor;
	const struct s5k3p9_model *model;
	u16 id = 0, revision = 0;
	int ret;

	sensor = static_cast<struct s5k3p9_sensor *>(devm_kzalloc(dev, sizeof(*sensor), GFP_KERNEL));
	if (!sensor)
		return -ENOMEM;
	sensor->client = client;
	// The match data is the model record from the OF table, and it decides supplies, tables and
	// modes.
	model = static_cast<const struct s5k3p9_model *>(device_get_match_data(dev));
	sensor->model = model;
	sensor->mode = &model->modes[s5k3p9_first_mode(model)];

	sensor->mclk = devm_clk_get(dev, nullptr);
	if (IS_ERR(sensor->mclk))
		return dev_err_probe(dev, (int)PTR_ERR(sensor->mclk), "no mclk\n");
	ret = clk_set_rate(sensor->mclk, S5K3P9_MCLK_HZ);
	if (ret)
		return dev_err_probe(dev, ret, "mclk rate\n");
	// Reset is requested asserted (high), keeping the sensor in reset until power_on releases it.
	sensor->reset = devm_gpiod_get(dev, "reset", GPIOD_OUT_HIGH);
	if (IS_ERR(sensor->reset))
		return dev_err_probe(dev, (int)PTR_ERR(sensor->reset), "no reset gpio\n");
	for (u32 i = 0; i < model->num_supplies; i++)
		sensor->supplies[i].supply = model->supply_names[i];
	ret = devm_regulator_bulk_get(dev, (int)model->num_supplies, sensor->supplies);
	if (ret)
		return dev_err_probe(dev, ret, "supplies\n");

	// The chip is powered only long enough to read its identity, and is off again before the
	// subdev is set up.
	ret = s5k3p9_power_on(sensor);
	if (ret)
		return dev_err_probe(dev, ret, "power on\n");
	ret = s5k3p9_read(sensor, S5K3P9_REG_MODEL_ID, &id);
	if (!ret)
		ret = s5k3p9_read(sensor, S5K3P9_REG_REVISION, &revision);
	if (ret) {
		unsigned int hold = READ_ONCE(probe_hold_ms);
		if (hold) {
			dev_info(dev, "no answer: holding power %u ms\n", hold);
			msleep(hold);
		}
		s5k3p9_power_off(sensor);
		return dev_err_probe(dev, ret, "no answer at %#x\n", client->addr);
	}
	s5k3p9_power_off(sensor);
	/* Logged, not compared: any chip that answers is the one the tree declares. */
	dev_info(dev, "model %#06x revision %#06x, mclk %lu Hz\n", id, revision, clk_get_rate(sensor->mclk));

	v4l2_i2c_subdev_init(&sensor->sd, client, &s5k3p9_subdev_ops);
	v4l2_i2c_subdev_set_name(&sensor->sd, client, model->name, nullptr);
	sensor->sd.internal_ops = &s5k3p9_internal_ops;
	sensor->sd.flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sensor->sd.entity.function = MEDIA_ENT_F_CAM_SENSOR;

	ret = s5k3p9_init_controls(sensor);
	if (ret)
		return dev_err_probe(dev, ret, "controls\n");

	sensor->pad.flags = MEDIA_PAD_FL_SOURCE;
	ret = media_entity_pads_init(&sensor->sd.entity, 1, &sensor->pad);
	if (ret)
		goto free_ctrls;
	// The subdev state shares the control handler's lock. set_fmt and enable_streams run with it
	// held, which the control calls ending in "__" there require.
	sensor->sd.state_lock = sensor->ctrls.lock;
	ret = v4l2_subdev_init_finalize(&sensor->sd);
	if (ret)
		goto free_ctrls;
	ret = v4l2_async_register_subdev_sensor(&sensor->sd);
	if (ret)
		goto free_state;
	return 0;

// The unwind runs in reverse order of setup.
free_state:
	v4l2_subdev_cleanup(&sensor->sd);
free_ctrls:
	v4l2_ctrl_handler_free(&sensor->ctrls);
	return ret;
}

// Unregistering first stops new calls, then state and controls are freed. A sensor still streaming
// is released and powered off. The actuator's device reference is dropped last.
static void s5k3p9_remove(struct i2c_client *client)
{
	struct v4l2_subdev *sd = static_cast<struct v4l2_subdev *>(i2c_get_clientdata(client));
	struct s5k3p9_sensor *sensor = to_s5k3p9(sd);

	v4l2_async_unregister_subdev(sd);
	v4l2_subdev_cleanup(sd);
	v4l2_ctrl_handler_free(&sensor->ctrls);
	if (sensor->streaming) {
		s5k3p9_release_actuator(sensor);
		s5k3p9_power_off(sensor);
	}
	if (sensor->actuator)
		put_device(sensor->actuator);
}

// The data pointer picks the model record that probe uses.
static const struct of_device_id s5k3p9_of_match[] = {
	{.compatible = "samsung,s5k3p9", .data = &s5k3p9_data},
	{.compatible = "samsung,s5k3j1", .data = &s5k3j1_data},
	{.compatible = "samsung,s5k2l4", .data = &s5k2l4_data},
	{},
};
MODULE_DEVICE_TABLE(of, s5k3p9_of_match);

static struct i2c_driver s5k3p9_driver = {
	.probe = s5k3p9_probe,
	.remove = s5k3p9_remove,
	.driver = {
		.name = "s5k3p9",
		.of_match_table = s5k3p9_of_match,
	},
};
module_i2c_driver(s5k3p9_driver);

MODULE_DESCRIPTION("Samsung S5K3P9 / S5K3J1 / S5K2L4 image sensors");
MODULE_LICENSE("GPL");
