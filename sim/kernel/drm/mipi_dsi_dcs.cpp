// MIPI DSI packets and the write commands of peripheral drivers: DCS and
// generic writes, single and in a multi-write context.
#include <drm/drm_mipi_dsi.h>

#include <linux/slab.h>

#include <cstring>

// Short packets carry at most two data bytes in the header; these types are sent that way.
bool mipi_dsi_packet_format_is_short(u8 type)
{
	switch (type) {
	case MIPI_DSI_V_SYNC_START:
	case MIPI_DSI_V_SYNC_END:
	case MIPI_DSI_H_SYNC_START:
	case MIPI_DSI_H_SYNC_END:
	case MIPI_DSI_COMPRESSION_MODE:
	case MIPI_DSI_END_OF_TRANSMISSION:
	case MIPI_DSI_COLOR_MODE_OFF:
	case MIPI_DSI_COLOR_MODE_ON:
	case MIPI_DSI_SHUTDOWN_PERIPHERAL:
	case MIPI_DSI_TURN_ON_PERIPHERAL:
	case MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM:
	case MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM:
	case MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM:
	case MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM:
	case MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM:
	case MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM:
	case MIPI_DSI_DCS_SHORT_WRITE:
	case MIPI_DSI_DCS_SHORT_WRITE_PARAM:
	case MIPI_DSI_DCS_READ:
	case MIPI_DSI_EXECUTE_QUEUE:
	case MIPI_DSI_SET_MAXIMUM_RETURN_PACKET_SIZE:
		return true;
	}
	return false;
}

// Long packets carry a 16-bit word count in the header followed by a payload.
bool mipi_dsi_packet_format_is_long(u8 type)
{
	switch (type) {
	case MIPI_DSI_NULL_PACKET:
	case MIPI_DSI_BLANKING_PACKET:
	case MIPI_DSI_GENERIC_LONG_WRITE:
	case MIPI_DSI_DCS_LONG_WRITE:
	case MIPI_DSI_PICTURE_PARAMETER_SET:
	case MIPI_DSI_COMPRESSED_PIXEL_STREAM:
	case MIPI_DSI_LOOSELY_PACKED_PIXEL_STREAM_YCBCR20:
	case MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR24:
	case MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR16:
	case MIPI_DSI_PACKED_PIXEL_STREAM_30:
	case MIPI_DSI_PACKED_PIXEL_STREAM_36:
	case MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR12:
	case MIPI_DSI_PACKED_PIXEL_STREAM_16:
	case MIPI_DSI_PACKED_PIXEL_STREAM_18:
	case MIPI_DSI_PIXEL_STREAM_3BYTE_18:
	case MIPI_DSI_PACKED_PIXEL_STREAM_24:
		return true;
	}
	return false;
}

int mipi_dsi_create_packet(struct mipi_dsi_packet *packet, const struct mipi_dsi_msg *msg)
{
	if (!packet || !msg)
		return -EINVAL;
	bool is_long = mipi_dsi_packet_format_is_long(msg->type);
	// A type in neither list is rejected.
	if (!is_long && !mipi_dsi_packet_format_is_short(msg->type))
		return -EINVAL;
	if (msg->channel > 3)
		return -EINVAL;
	// As the kernel's: no check of the length against what the packet can
	// carry; a host that cannot send such a message refuses it itself.

	memset(packet, 0, sizeof(*packet));
	// Byte 0 packs the virtual channel into bits 7-6 and the data type into bits 5-0: channel 2
	// with type 0x05 gives 0x80 | 0x05 = 0x85.
	packet->header[0] = (u8)(((msg->channel & 0x3) << 6) | (msg->type & 0x3f));
	if (is_long) {
		// The word count is little-endian: tx_len 300 (0x12c) gives header[1] 0x2c and header[2]
		// 0x01. Only the low 16 bits of tx_len go into the header.
		packet->header[1] = (u8)(msg->tx_len & 0xff);
		packet->header[2] = (u8)((msg->tx_len >> 8) & 0xff);
		packet->payload_length = msg->tx_len;
		// payload points into the message's buffer and is not copied, so tx_buf has to outlive the
		// packet.
		packet->payload = static_cast<const u8 *>(msg->tx_buf);
	} else {
		const u8 *tx = static_cast<const u8 *>(msg->tx_buf);
		// Up to two data bytes go into the header; missing bytes are zero and any beyond the
		// second are not sent.
		packet->header[1] = msg->tx_len > 0 ? tx[0] : 0;
		packet->header[2] = msg->tx_len > 1 ? tx[1] : 0;
	}
	// For short packets payload_length stays 0 from the memset, so size is the header size alone.
	packet->size = sizeof(packet->header) + packet->payload_length;
	return 0;
}

static ssize_t mipi_dsi_device_transfer(struct mipi_dsi_device *dsi, struct mipi_dsi_msg *msg)
{
	const struct mipi_dsi_host_ops *ops = dsi->host->ops;
	if (!ops || !ops->transfer)
		return -ENOSYS;
	// A device in low-power mode marks every message it sends with the LPM flag.
	if (dsi->mode_flags & MIPI_DSI_MODE_LPM)
		msg->flags |= MIPI_DSI_MSG_USE_LPM;
	return ops->transfer(dsi->host, msg);
}

ssize_t mipi_dsi_generic_write(struct mipi_dsi_device *dsi, const void *payload, size_t size)
{
	struct mipi_dsi_msg msg = {};
	msg.channel = (u8)dsi->channel;
	msg.tx_buf = payload;
	msg.tx_len = size;
	// The type follows the payload size: 0, 1 or 2 bytes fit a short packet, and anything longer
	// goes long.
	switch (size) {
	case 0:
		msg.type = MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM;
		break;
	case 1:
		msg.type = MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM;
		break;
	case 2:
		msg.type = MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM;
		break;
	default:
		msg.type = MIPI_DSI_GENERIC_LONG_WRITE;
		break;
	}
	return mipi_dsi_device_transfer(dsi, &msg);
}

ssize_t mipi_dsi_dcs_write_buffer(struct mipi_dsi_device *dsi, const void *data, size_t len)
{
	struct mipi_dsi_msg msg = {};
	msg.channel = (u8)dsi->channel;
	msg.tx_buf = data;
	msg.tx_len = len;
	switch (len) {
	// A DCS write needs at least the command byte.
	case 0:
		return -EINVAL;
	case 1:
		msg.type = MIPI_DSI_DCS_SHORT_WRITE;
		break;
	case 2:
		msg.type = MIPI_DSI_DCS_SHORT_WRITE_PARAM;
		break;
	default:
		msg.type = MIPI_DSI_DCS_LONG_WRITE;
		break;
	}
	return mipi_dsi_device_transfer(dsi, &msg);
}

ssize_t mipi_dsi_dcs_write(struct mipi_dsi_device *dsi, u8 cmd, const void *data, size_t len)
{
	// The command plus up to seven parameter bytes fit on the stack; larger writes allocate, so
	// len 10 takes 11 bytes from kmalloc.
	u8 stack_tx[8];
	u8 *tx = stack_tx;
	size_t size = 1 + len;

	// Null data is allowed only with zero length.
	if (len && !data)
		return -EINVAL;
	if (size > sizeof(stack_tx)) {
		tx = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
		if (!tx)
			return -ENOMEM;
	}
	tx[0] = cmd;
	if (len)
		memcpy(&tx[1], data, len);
	// The command byte goes first, so a command without parameters becomes a one-byte DCS short
	// write.
	ssize_t ret = mipi_dsi_dcs_write_buffer(dsi, tx, size);
	if (tx != stack_tx)
		kfree(tx);
	return ret;
}

static int dcs_command(struct mipi_dsi_device *dsi, u8 cmd, const void *data, size_t len)
{
	ssize_t ret = mipi_dsi_dcs_write(dsi, cmd, data, len);
	// Turns the byte count the transfer returns into 0, keeping negative errors.
	return ret < 0 ? (int)ret : 0;
}

int mipi_dsi_dcs_nop(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_NOP, nullptr, 0);
}

int mipi_dsi_dcs_soft_reset(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SOFT_RESET, nullptr, 0);
}

int mipi_dsi_dcs_enter_sleep_mode(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_ENTER_SLEEP_MODE, nullptr, 0);
}

int mipi_dsi_dcs_exit_sleep_mode(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_EXIT_SLEEP_MODE, nullptr, 0);
}

int mipi_dsi_dcs_set_display_off(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_OFF, nullptr, 0);
}

int mipi_dsi_dcs_set_display_on(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_ON, nullptr, 0);
}

int mipi_dsi_dcs_set_tear_off(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SET_TEAR_OFF, nullptr, 0);
}

int mipi_dsi_dcs_set_tear_on(struct mipi_dsi_device *dsi, enum mipi_dsi_dcs_tear_mode mode)
{
	u8 value = (u8)mode;
	return dcs_command(dsi, MIPI_DCS_SET_TEAR_ON, &value, sizeof(value));
}

int mipi_dsi_dcs_set_display_brightness(struct mipi_dsi_device *dsi, u16 brightness)
{
	// Brightness goes low byte first: 0x0123 is sent as 0x23, 0x01.
	u8 payload[2] = {(u8)(brightness & 0xff), (u8)(brightness >> 8)};
	return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_BRIGHTNESS, payload, sizeof(payload));
}

void mipi_dsi_dcs_write_buffer_multi(struct mipi_dsi_multi_context *ctx, const void *data, size_t len)
{
	// Once a step fails, later calls on the same context do nothing. A sequence can run without
	// checking each step, and accum_err keeps the first error.
	if (ctx->accum_err)
		return;
	ssize_t ret = mipi_dsi_dcs_write_buffer(ctx->dsi, data, len);
	if (ret < 0) {
		ctx->accum_err = (int)ret;
		dev_err(&ctx->dsi->dev, "sending dcs data %*ph failed: %d\n", (int)len, data, ctx->accum_err);
	}
}

void mipi_dsi_generic_write_multi(struct mipi_dsi_multi_context *ctx, const void *payload, size_t size)
{
	if (ctx->accum_err)
		return;
	ssize_t ret = mipi_dsi_generic_write(ctx->dsi, payload, size);
	if (ret < 0) {
		ctx->accum_err = (int)ret;
		dev_err(&ctx->dsi->dev, "sending generic data %*ph failed: %d\n", (int)size, payload,
			ctx->accum_err);
	}
}

// Shared body of the parameterless multi helpers; what names the step in the error log.
static void dcs_multi(struct mipi_dsi_multi_context *ctx, int (*op)(struct mipi_dsi_device *),
		      const char *what)
{
	if (ctx->accum_err)
		return;
	int ret = op(ctx->dsi);
	if (ret < 0) {
		ctx->accum_err = ret;
		dev_err(&ctx->dsi->dev, "failed to %s: %d\n", what, ret);
	}
}

void mipi_dsi_dcs_exit_sleep_mode_multi(struct mipi_dsi_multi_context *ctx)
{
	dcs_multi(ctx, mipi_dsi_dcs_exit_sleep_mode, "exit sleep mode");
}

void mipi_dsi_dcs_enter_sleep_mode_multi(struct mipi_dsi_multi_context *ctx)
{
	dcs_multi(ctx, mipi_dsi_dcs_enter_sleep_mode, "enter sleep mode");
}

void mipi_dsi_dcs_set_display_on_multi(struct mipi_dsi_multi_context *ctx)
{
	dcs_multi(ctx, mipi_dsi_dcs_set_display_on, "set display on");
}

void mipi_dsi_dcs_set_display_off_multi(struct mipi_dsi_multi_context *ctx)
{
	dcs_multi(ctx, mipi_dsi_dcs_set_display_off, "set display off");
}

void mipi_dsi_dcs_set_tear_off_multi(struct mipi_dsi_multi_context *ctx)
{
	dcs_multi(ctx, mipi_dsi_dcs_set_tear_off, "set tear off");
}

// Written out instead of going through dcs_multi because set_tear_on takes a mode argument.
void mipi_dsi_dcs_set_tear_on_multi(struct mipi_dsi_multi_context *ctx, enum mipi_dsi_dcs_tear_mode mode)
{
	if (ctx->accum_err)
		return;
	int ret = mipi_dsi_dcs_set_tear_on(ctx->dsi, mode);
	if (ret < 0) {
		ctx->accum_err = ret;
		dev_err(&ctx->dsi->dev, "failed to set tear on: %d\n", ret);
	}
}
