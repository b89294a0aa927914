/*
 * The MIPI DSI bus: a host (the SoC's DSI master) registers itself, the core
 * turns the host's device-tree children into peripheral devices on the
 * "mipi-dsi" bus, and peripheral drivers send their commands through the
 * host's transfer operation.
 */
#pragma once

#include <linux/delay.h>
#include <linux/device.h>
#include <linux/types.h>
#include <video/mipi_display.h>

struct mipi_dsi_host;
struct mipi_dsi_device;
struct device_node;

/* Message flags. */
#define MIPI_DSI_MSG_REQ_ACK BIT(0)
#define MIPI_DSI_MSG_USE_LPM BIT(1)

/* One transfer handed to the host: tx_buf and tx_len hold what is sent, rx_buf and rx_len hold
   room for a reply, and channel selects the virtual channel. */
struct mipi_dsi_msg {
	u8 channel;
	u8 type;
	u16 flags;

	size_t tx_len;
	const void *tx_buf;

	size_t rx_len;
	void *rx_buf;
};

bool mipi_dsi_packet_format_is_short(u8 type);
bool mipi_dsi_packet_format_is_long(u8 type);

/* A packet as it goes on the wire: four header bytes (the last is the ECC) and the payload. */
struct mipi_dsi_packet {
	/* Total bytes on the wire; for example, a long packet with a 6-byte payload gives 4 + 6 = 10. */
	size_t size;
	u8 header[4];
	size_t payload_length;
	const u8 *payload;
};

int mipi_dsi_create_packet(struct mipi_dsi_packet *packet, const struct mipi_dsi_msg *msg);

/* Operations a host driver supplies: attach and detach as peripherals come and go, and transfer to
   move one message. transfer's signed result leaves room for a negative error as well as a byte
   count. */
struct mipi_dsi_host_ops {
	int (*attach)(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi);
	int (*detach)(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi);
	ssize_t (*transfer)(struct mipi_dsi_host *host, const struct mipi_dsi_msg *msg);
};

struct mipi_dsi_host {
	struct device *dev;
	const struct mipi_dsi_host_ops *ops;
};

int mipi_dsi_host_register(struct mipi_dsi_host *host);
void mipi_dsi_host_unregister(struct mipi_dsi_host *host);
struct mipi_dsi_host *of_find_mipi_dsi_host_by_node(struct device_node *node);

/* Video-mode and link flags of a peripheral. */
#define MIPI_DSI_MODE_VIDEO BIT(0)
#define MIPI_DSI_MODE_VIDEO_BURST BIT(1)
#define MIPI_DSI_MODE_VIDEO_SYNC_PULSE BIT(2)
#define MIPI_DSI_MODE_VIDEO_AUTO_VERT BIT(3)
#define MIPI_DSI_MODE_VIDEO_HSE BIT(4)
#define MIPI_DSI_MODE_VIDEO_NO_HFP BIT(5)
#define MIPI_DSI_MODE_VIDEO_NO_HBP BIT(6)
#define MIPI_DSI_MODE_VIDEO_NO_HSA BIT(7)
#define MIPI_DSI_MODE_VSYNC_FLUSH BIT(8)
#define MIPI_DSI_MODE_NO_EOT_PACKET BIT(9)
#define MIPI_DSI_CLOCK_NON_CONTINUOUS BIT(10)
#define MIPI_DSI_MODE_LPM BIT(11)
#define MIPI_DSI_HS_PKT_END_ALIGNED BIT(12)

enum mipi_dsi_pixel_format {
	MIPI_DSI_FMT_RGB888,
	MIPI_DSI_FMT_RGB666,
	MIPI_DSI_FMT_RGB666_PACKED,
	MIPI_DSI_FMT_RGB565,
};

/* Bounds both the type in the device info and the device name, so each holds at most 19 characters
   plus the terminator. */
#define DSI_DEV_NAME_SIZE 20

struct mipi_dsi_device_info {
	char type[DSI_DEV_NAME_SIZE];
	u32 channel;
	struct device_node *node;
};

/* The peripheral driver sets lanes, format, mode_flags and the rates to describe its link, and the
   host reads them through the device it is handed at attach. */
struct mipi_dsi_device {
	struct mipi_dsi_host *host;
	struct device dev;
	bool attached;

	char name[DSI_DEV_NAME_SIZE];
	unsigned int channel;
	unsigned int lanes;
	enum mipi_dsi_pixel_format format;
	/* The mode flags occupy distinct bits, so they are ORed together; MIPI_DSI_MODE_VIDEO |
	   MIPI_DSI_MODE_LPM is BIT(0) | BIT(11) = 0x801. */
	unsigned long mode_flags;
	unsigned long hs_rate;
	unsigned long lp_rate;
};

#define to_mipi_dsi_device(__dev) container_of(__dev, struct mipi_dsi_device, dev)

extern const struct bus_type mipi_dsi_bus_type;

/* Gives bits per pixel on the link: unpacked RGB666 counts as 24, like RGB888, and only the packed
   form is 18. A value outside the enum falls through to -EINVAL, so callers must check for a
   negative result before using it as a width. */
static inline int mipi_dsi_pixel_format_to_bpp(enum mipi_dsi_pixel_format fmt)
{
	switch (fmt) {
	case MIPI_DSI_FMT_RGB888:
	case MIPI_DSI_FMT_RGB666:
		return 24;
	case MIPI_DSI_FMT_RGB666_PACKED:
		return 18;
	case MIPI_DSI_FMT_RGB565:
		return 16;
	}
	return -EINVAL;
}

struct mipi_dsi_device *mipi_dsi_device_register_full(struct mipi_dsi_host *host,
						      const struct mipi_dsi_device_info *info);
void mipi_dsi_device_unregister(struct mipi_dsi_device *dsi);
struct mipi_dsi_device *of_find_mipi_dsi_device_by_node(struct device_node *np);

int mipi_dsi_attach(struct mipi_dsi_device *dsi);
int mipi_dsi_detach(struct mipi_dsi_device *dsi);
/* The devm_ form ties the later detach to the lifetime of dev instead of leaving it to the caller. */
int devm_mipi_dsi_attach(struct device *dev, struct mipi_dsi_device *dsi);

ssize_t mipi_dsi_generic_write(struct mipi_dsi_device *dsi, const void *payload, size_t size);

enum mipi_dsi_dcs_tear_mode {
	MIPI_DSI_DCS_TEAR_MODE_VBLANK,
	MIPI_DSI_DCS_TEAR_MODE_VHBLANK,
};

/* write_buffer sends data whose first byte is already the DCS command, while mipi_dsi_dcs_write
   takes the command separately from its parameters. */
ssize_t mipi_dsi_dcs_write_buffer(struct mipi_dsi_device *dsi, const void *data, size_t len);
ssize_t mipi_dsi_dcs_write(struct mipi_dsi_device *dsi, u8 cmd, const void *data, size_t len);
int mipi_dsi_dcs_nop(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_soft_reset(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_enter_sleep_mode(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_exit_sleep_mode(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_display_off(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_display_on(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_tear_off(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_tear_on(struct mipi_dsi_device *dsi, enum mipi_dsi_dcs_tear_mode mode);
int mipi_dsi_dcs_set_display_brightness(struct mipi_dsi_device *dsi, u16 brightness);

/*
 * A sequence of commands that stops at the first error: every call after a
 * failure does nothing, and the error stays in accum_err.
 */
struct mipi_dsi_multi_context {
	struct mipi_dsi_device *dsi;
	/* Must be 0 before the first step, because every multi call and the delay macros do nothing
	   once it is non-zero; the first failing step leaves its error code here. */
	int accum_err;
};

void mipi_dsi_dcs_write_buffer_multi(struct mipi_dsi_multi_context *ctx, const void *data, size_t len);
void mipi_dsi_generic_write_multi(struct mipi_dsi_multi_context *ctx, const void *payload, size_t size);
void mipi_dsi_dcs_exit_sleep_mode_multi(struct mipi_dsi_multi_context *ctx);
void mipi_dsi_dcs_enter_sleep_mode_multi(struct mipi_dsi_multi_context *ctx);
void mipi_dsi_dcs_set_display_on_multi(struct mipi_dsi_multi_context *ctx);
void mipi_dsi_dcs_set_display_off_multi(struct mipi_dsi_multi_context *ctx);
void mipi_dsi_dcs_set_tear_on_multi(struct mipi_dsi_multi_context *ctx, enum mipi_dsi_dcs_tear_mode mode);
void mipi_dsi_dcs_set_tear_off_multi(struct mipi_dsi_multi_context *ctx);

/* Builds a static const byte array for each call site from the command and its parameters, so
   every argument must be a constant expression. For example, (ctx, c, a, b) sends a 3-byte buffer
   with c first. */
#define mipi_dsi_dcs_write_seq_multi(ctx, cmd, ...)                                  \
	do {                                                                         \
		static const u8 d[] = {cmd, ##__VA_ARGS__};                          \
		mipi_dsi_dcs_write_buffer_multi(ctx, d, ARRAY_SIZE(d));              \
	} while (0)

/* Same pattern for generic writes, which have no separate command byte: the whole sequence is the
   payload. */
#define mipi_dsi_generic_write_seq_multi(ctx, seq...)                                \
	do {                                                                         \
		static const u8 d[] = {seq};                                         \
		mipi_dsi_generic_write_multi(ctx, d, ARRAY_SIZE(d));                 \
	} while (0)

/* Skips the delay once a step has failed, so a broken sequence does not sleep through its
   remaining waits. */
#define mipi_dsi_msleep(ctx, delay)                                                  \
	do {                                                                         \
		if (!(ctx)->accum_err)                                               \
			msleep(delay);                                               \
	} while (0)

/* Same rule for the ranged sleep: nothing happens after an error. */
#define mipi_dsi_usleep_range(ctx, min, max)                                         \
	do {                                                                         \
		if (!(ctx)->accum_err)                                               \
			usleep_range(min, max);                                      \
	} while (0)

/* Callbacks of a peripheral driver wrapped around the generic device_driver, which
   to_mipi_dsi_driver turns back into this structure. */
struct mipi_dsi_driver {
	struct device_driver driver;
	int (*probe)(struct mipi_dsi_device *dsi);
	void (*remove)(struct mipi_dsi_device *dsi);
	void (*shutdown)(struct mipi_dsi_device *dsi);
};

#define to_mipi_dsi_driver(__drv) container_of(__drv, struct mipi_dsi_driver, driver)

/* Driver data lives on the embedded struct device, so these two only forward to the generic
   accessors. */
static inline void *mipi_dsi_get_drvdata(const struct mipi_dsi_device *dsi)
{
	return dev_get_drvdata(&dsi->dev);
}

static inline void mipi_dsi_set_drvdata(struct mipi_dsi_device *dsi, void *data)
{
	dev_set_drvdata(&dsi->dev, data);
}

int mipi_dsi_driver_register_full(struct mipi_dsi_driver *driver, struct module *owner);
void mipi_dsi_driver_unregister(struct mipi_dsi_driver *driver);

/* Passes the including module as owner, so drivers never name it themselves. */
#define mipi_dsi_driver_register(driver) mipi_dsi_driver_register_full(driver, THIS_MODULE)

/* Expands, through module_driver, to module init and exit functions that register and unregister
   the given driver. */
#define module_mipi_dsi_driver(__mipi_dsi_driver) \
	module_driver(__mipi_dsi_driver, mipi_dsi_driver_register, mipi_dsi_driver_unregister)
