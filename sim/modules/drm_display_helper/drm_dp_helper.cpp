// The DisplayPort helper library: DPCD access over the driver's AUX transfer
// with the retries a sink's defers and glitches need, I2C over AUX for the
// EDID, and the link-status helpers of link training.
#include <drm/display/drm_dp_helper.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/string.h>

namespace {

// Pause between attempts; each sleep may run up to 100 us longer.
constexpr unsigned AUX_RETRY_INTERVAL_US = 500;
constexpr int DPCD_RETRIES = 32;
constexpr int I2C_RETRIES = 7;

// Holds hw_mutex across all attempts and returns size only when the sink acks every byte,
// otherwise the first error seen. Two defers then a full ack return size; 32 defers return
// -EAGAIN.
ssize_t dpcd_access(struct drm_dp_aux *aux, u8 request, unsigned int offset, void *buffer, size_t size)
{
	struct drm_dp_aux_msg msg = {};
	int err = 0;
	ssize_t ret = 0;

	msg.address = offset;
	msg.request = request;
	msg.buffer = buffer;
	msg.size = size;

	mutex_lock(&aux->hw_mutex);
	// ret starts at 0, so the first attempt never sleeps.
	for (int retry = 0; retry < DPCD_RETRIES; retry++) {
		/* a sink that timed out already took its time */
		if (ret != 0 && ret != -ETIMEDOUT)
			usleep_range(AUX_RETRY_INTERVAL_US, AUX_RETRY_INTERVAL_US + 100);
		ret = aux->transfer(aux, &msg);
		if (ret >= 0) {
			u8 native = msg.reply & DP_AUX_NATIVE_REPLY_MASK;
			if (native == DP_AUX_NATIVE_REPLY_ACK) {
				if ((size_t)ret == size)
					goto unlock;
				// A short ack counts as -EPROTO and is retried like a defer.
				ret = -EPROTO;
			} else if (native == DP_AUX_NATIVE_REPLY_DEFER) {
				ret = -EAGAIN;
			} else {
				ret = -EIO;
			}
		}
		/* the first error is the one that tells */
		if (!err)
			err = (int)ret;
	}
	dev_dbg(aux->dev, "%s: too many retries, giving up (%d)\n", aux->name, err);
	ret = err;
unlock:
	mutex_unlock(&aux->hw_mutex);
	return ret;
}

// One I2C-over-AUX transaction of up to 16 bytes, retried on defers and errors.
int i2c_chunk(struct drm_dp_aux *aux, struct drm_dp_aux_msg *msg)
{
	// Returns the acked byte count, -EREMOTEIO on a native or I2C NACK, or the last error once
	// every attempt has failed. The caller holds hw_mutex.
	int ret = -EIO;
	for (int retry = 0; retry < I2C_RETRIES; retry++) {
		ssize_t r = aux->transfer(aux, msg);
		if (r < 0) {
			ret = (int)r;
			// Busy and too-big errors return at once; other transfer errors are retried after a
			// pause.
			if (r == -EBUSY || r == -E2BIG)
				return ret;
			usleep_range(AUX_RETRY_INTERVAL_US, AUX_RETRY_INTERVAL_US + 100);
			continue;
		}
		switch (msg->reply & DP_AUX_NATIVE_REPLY_MASK) {
		case DP_AUX_NATIVE_REPLY_ACK:
			break;
		case DP_AUX_NATIVE_REPLY_NACK:
			return -EREMOTEIO;
		default:
			usleep_range(AUX_RETRY_INTERVAL_US, AUX_RETRY_INTERVAL_US + 100);
			ret = -EAGAIN;
			continue;
		}
		// After a native ack the I2C part of the reply decides; an I2C defer is retried like a
		// native one.
		switch (msg->reply & DP_AUX_I2C_REPLY_MASK) {
		case DP_AUX_I2C_REPLY_ACK:
			return (int)r;
		case DP_AUX_I2C_REPLY_NACK:
			return -EREMOTEIO;
		default:
			usleep_range(AUX_RETRY_INTERVAL_US, AUX_RETRY_INTERVAL_US + 100);
			ret = -EAGAIN;
			continue;
		}
	}
	return ret;
}

// Each message opens with an address-only request carrying MOT, then moves its bytes in chunks of
// at most DP_AUX_MAX_PAYLOAD_BYTES. The offset advances by what the sink acked: if 8 of a 16-byte
// chunk are acked, the next chunk starts 8 bytes on.
int dp_i2c_xfer(struct i2c_adapter *adapter, struct i2c_msg *msgs, int num)
{
	auto *aux = static_cast<struct drm_dp_aux *>(i2c_get_adapdata(adapter));
	struct drm_dp_aux_msg msg = {};
	int ret = 0;
	int i;

	mutex_lock(&aux->hw_mutex);
	for (i = 0; i < num; i++) {
		msg.address = msgs[i].addr;
		msg.request = (msgs[i].flags & I2C_M_RD) ? DP_AUX_I2C_READ : DP_AUX_I2C_WRITE;
		msg.request |= DP_AUX_I2C_MOT;
		/* an address-only transaction starts every message */
		msg.buffer = nullptr;
		msg.size = 0;
		ret = i2c_chunk(aux, &msg);
		if (ret < 0)
			break;
		for (size_t j = 0; j < msgs[i].len; j += msg.size) {
			msg.buffer = msgs[i].buf + j;
			msg.size = min_t(size_t, DP_AUX_MAX_PAYLOAD_BYTES, msgs[i].len - j);
			ret = i2c_chunk(aux, &msg);
			if (ret < 0)
				goto stop;
			// A zero-byte ack would never advance j, so it ends the transfer with -EPROTO.
			if (ret == 0) {
				ret = -EPROTO;
				goto stop;
			}
			msg.size = (size_t)ret;
		}
	}
	// On success the count of messages is returned, as the I2C core expects.
	if (ret >= 0)
		ret = num;
// The stop is sent after errors too, keeping the read or write type of the last message handled.
stop:
	/* the stop: an address-only transaction without MOT */
	msg.request &= ~DP_AUX_I2C_MOT;
	msg.buffer = nullptr;
	msg.size = 0;
	(void)i2c_chunk(aux, &msg);
	mutex_unlock(&aux->hw_mutex);
	return ret;
}

// Plain I2C, with SMBus emulated through master_xfer.
u32 dp_i2c_functionality(struct i2c_adapter *)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

const struct i2c_algorithm dp_i2c_algo = {
	.master_xfer = dp_i2c_xfer,
	.functionality = dp_i2c_functionality,
};

// r is a DPCD address; the buffer starts at DP_LANE0_1_STATUS, as drm_dp_dpcd_read_link_status
// fills it.
u8 link_status(const u8 link_status[DP_LINK_STATUS_SIZE], int r)
{
	return link_status[r - DP_LANE0_1_STATUS];
}

// Two lanes share a byte, with the even lane in the low nibble. Lane 3 reads the high nibble of
// the byte after DP_LANE0_1_STATUS.
u8 lane_status(const u8 status[DP_LINK_STATUS_SIZE], int lane)
{
	int i = DP_LANE0_1_STATUS + (lane >> 1);
	int s = (lane & 1) * 4;
	return (link_status(status, i) >> s) & 0xf;
}

// Same nibble layout, starting at DP_ADJUST_REQUEST_LANE0_1.
u8 adjust_request(const u8 status[DP_LINK_STATUS_SIZE], int lane)
{
	int i = DP_ADJUST_REQUEST_LANE0_1 + (lane >> 1);
	int s = (lane & 1) * 4;
	return (link_status(status, i) >> s) & 0xf;
}

} // namespace

void drm_dp_aux_init(struct drm_dp_aux *aux)
{
	mutex_init(&aux->hw_mutex);
	mutex_init(&aux->cec.lock);
	aux->ddc.algo = &dp_i2c_algo;
	aux->ddc.retries = 3;
	mutex_init(&aux->ddc.bus_lock);
	// dp_i2c_xfer finds aux through this adapdata.
	i2c_set_adapdata(&aux->ddc, aux);
	strscpy(aux->ddc.name, aux->name ? aux->name : "aux", sizeof(aux->ddc.name));
}

int drm_dp_aux_register(struct drm_dp_aux *aux)
{
	// A null algorithm means init has not run yet.
	if (!aux->ddc.algo)
		drm_dp_aux_init(aux);
	aux->registered = true;
	return 0;
}

void drm_dp_aux_unregister(struct drm_dp_aux *aux)
{
	aux->registered = false;
}

ssize_t drm_dp_dpcd_read(struct drm_dp_aux *aux, unsigned int offset, void *buffer, size_t size)
{
	return dpcd_access(aux, DP_AUX_NATIVE_READ, offset, buffer, size);
}

ssize_t drm_dp_dpcd_write(struct drm_dp_aux *aux, unsigned int offset, void *buffer, size_t size)
{
	return dpcd_access(aux, DP_AUX_NATIVE_WRITE, offset, buffer, size);
}

int drm_dp_dpcd_read_link_status(struct drm_dp_aux *aux, u8 status[DP_LINK_STATUS_SIZE])
{
	return (int)drm_dp_dpcd_read(aux, DP_LANE0_1_STATUS, status, DP_LINK_STATUS_SIZE);
}

int drm_dp_read_dpcd_caps(struct drm_dp_aux *aux, u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	ssize_t ret = drm_dp_dpcd_read(aux, DP_DPCD_REV, dpcd, DP_RECEIVER_CAP_SIZE);
	if (ret < 0)
		return (int)ret;
	// Returns 0 on success, not a byte count. A short read or a DPCD revision of zero gives -EIO.
	if (ret != DP_RECEIVER_CAP_SIZE || dpcd[DP_DPCD_REV] == 0)
		return -EIO;
	return 0;
}

bool drm_dp_channel_eq_ok(const u8 status[DP_LINK_STATUS_SIZE], int lane_count)
{
	// Inter-lane alignment is checked once, then every lane must have all DP_CHANNEL_EQ_BITS set.
	if (!(link_status(status, DP_LANE_ALIGN_STATUS_UPDATED) & DP_INTERLANE_ALIGN_DONE))
		return false;
	for (int lane = 0; lane < lane_count; lane++)
		if ((lane_status(status, lane) & DP_CHANNEL_EQ_BITS) != DP_CHANNEL_EQ_BITS)
			return false;
	return true;
}

bool drm_dp_clock_recovery_ok(const u8 status[DP_LINK_STATUS_SIZE], int lane_count)
{
	for (int lane = 0; lane < lane_count; lane++)
		if (!(lane_status(status, lane) & DP_LANE_CR_DONE))
			return false;
	return true;
}

u8 drm_dp_get_adjust_request_voltage(const u8 status[DP_LINK_STATUS_SIZE], int lane)
{
	// Moves the requested swing from the adjust nibble into the training-set field.
	return (u8)((adjust_request(status, lane) & DP_ADJUST_VOLTAGE_SWING_LANE0_MASK)
		    << DP_TRAIN_VOLTAGE_SWING_SHIFT);
}

u8 drm_dp_get_adjust_request_pre_emphasis(const u8 status[DP_LINK_STATUS_SIZE], int lane)
{
	return (u8)(((adjust_request(status, lane) & DP_ADJUST_PRE_EMPHASIS_LANE0_MASK) >>
		     DP_ADJUST_PRE_EMPHASIS_LANE0_SHIFT)
		    << DP_TRAIN_PRE_EMPHASIS_SHIFT);
}

void drm_dp_link_train_clock_recovery_delay(const struct drm_dp_aux *aux, const u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	unsigned int rd = dpcd[DP_TRAINING_AUX_RD_INTERVAL] & DP_TRAINING_AUX_RD_MASK;

	// Intervals above 4 are clamped. With rd 2 on a sink below DPCD 1.4 the wait is 8000 to 9000
	// us.
	if (rd > 4) {
		dev_dbg(aux->dev, "%s: invalid AUX read interval %u, using 4\n", aux->name, rd);
		rd = 4;
	}
	/* DPCD 1.4 sinks recover the clock in the fixed 100 us */
	if (rd == 0 || dpcd[DP_DPCD_REV] >= 0x14)
		usleep_range(100, 200);
	else
		usleep_range(rd * 4000, rd * 4000 + 1000);
}

void drm_dp_link_train_channel_eq_delay(const struct drm_dp_aux *aux, const u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	unsigned int rd = dpcd[DP_TRAINING_AUX_RD_INTERVAL] & DP_TRAINING_AUX_RD_MASK;

	if (rd > 4) {
		dev_dbg(aux->dev, "%s: invalid AUX read interval %u, using 4\n", aux->name, rd);
		rd = 4;
	}
	// Unlike clock recovery, the DPCD revision plays no part. rd 0 waits 400 to 500 us; rd 3 waits
	// 12000 to 13000 us.
	if (rd == 0)
		usleep_range(400, 500);
	else
		usleep_range(rd * 4000, rd * 4000 + 1000);
}

int drm_dp_bw_code_to_link_rate(u8 link_bw)
{
	// Each unit of the code is 27000: code 0x0a gives 270000.
	return link_bw * 27000;
}

u8 drm_dp_link_rate_to_bw_code(int link_rate)
{
	// Division truncates, so rates that are not multiples of 27000 round down.
	return (u8)(link_rate / 27000);
}

MODULE_DESCRIPTION("DRM display adapter helper");
MODULE_LICENSE("GPL");
