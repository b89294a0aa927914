/*
 * The hub's sensors as IIO devices: a sensor is switched on in the hub when it
 * is read and off again after 5 s without use; the compass streams its
 * tilt-compensated heading through a triggered buffer.
 */
#include <linux/device.h>
#include <linux/iio/buffer.h>
#include <linux/iio/iio.h>
#include <linux/iio/trigger.h>
#include <linux/iio/trigger_consumer.h>
#include <linux/iio/triggered_buffer.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/unaligned.h>
#include <linux/workqueue.h>

#include "motionhub.h"

// Longest time shub_get_sample waits for a sample after switching the sensor on or kicking the
// hub.
#define SHUB_SAMPLE_WAIT_MS 500
// Highest rate shub_write_raw accepts; 200 Hz gives a 5 ms interval.
#define SHUB_FREQ_MAX 200
// One compass scan: the 4-byte heading, 4 bytes of padding, then the 8-byte timestamp that
// iio_push_to_buffers_with_ts writes into the last 8 bytes.
#define SHUB_SCAN_BYTES 16

// Raw accelerometer counts times 0.002394202 (0 plus 2394202 nano) give the scaled value.
#define SHUB_ACCEL_SCALE_NANO 2394202
// The heading is kept in thousandths, so 0 to 359999 reads as 0.000 to 359.999 after this scale.
#define SHUB_HEADING_SCALE_MICRO 1000

// scan_index -1 keeps the axes out of any buffer; they are only read one at a time through
// read_raw, which derives the rate from the sensor's interval.
#define SHUB_ACCEL(axis)                                                                          \
	{                                                                                         \
		.type = IIO_ACCEL, .channel2 = IIO_MOD_##axis, .scan_index = -1,                  \
		.info_mask_separate = BIT(IIO_CHAN_INFO_RAW),                                     \
		.info_mask_shared_by_type = BIT(IIO_CHAN_INFO_SCALE) | BIT(IIO_CHAN_INFO_SAMP_FREQ), \
		.modified = 1,                                                                    \
	}

static const struct iio_chan_spec shub_accel_channels[] = {
	SHUB_ACCEL(X),
	SHUB_ACCEL(Y),
	SHUB_ACCEL(Z),
};

/* address: byte offset of the value in the light sample */
#define SHUB_INTENSITY(colour, offset)                                                             \
	{                                                                                          \
		.type = IIO_INTENSITY, .channel2 = IIO_MOD_LIGHT_##colour, .address = offset,      \
		.scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_RAW), .modified = 1,     \
	}

// Each address is the byte offset shub_read_raw reads: a signed le32 at 0 and at 4, and unsigned
// le16 colour counts at 8, 10, 12 and 14.
static const struct iio_chan_spec shub_light_channels[] = {
	{.type = IIO_LIGHT, .address = 0, .scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_PROCESSED)},
	{.type = IIO_CCT, .address = 4, .scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_PROCESSED)},
	SHUB_INTENSITY(RED, 8),
	SHUB_INTENSITY(GREEN, 10),
	SHUB_INTENSITY(BLUE, 12),
	SHUB_INTENSITY(CLEAR, 14),
};

// Channel 0 reads 1 only when byte 0 of the sample is 1, else 0; channel 1 reads the le16 at byte
// 1.
static const struct iio_chan_spec shub_prox_channels[] = {
	{.type = IIO_PROXIMITY, .channel = 0, .scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_RAW),
	 .indexed = 1},
	{.type = IIO_PROXIMITY, .channel = 1, .scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_RAW),
	 .extend_name = "adc", .indexed = 1},
};

// The only buffered channels: the heading as a little-endian s32 at scan index 0, then the soft
// timestamp at index 1.
static const struct iio_chan_spec shub_compass_channels[] = {
	{
		.type = IIO_ROT,
		.channel2 = IIO_MOD_NORTH_MAGN_TILT_COMP,
		.scan_index = 0,
		.scan_type = {.sign = 's', .realbits = 32, .storagebits = 32, .endianness = IIO_LE},
		.info_mask_separate = BIT(IIO_CHAN_INFO_RAW),
		.info_mask_shared_by_type = BIT(IIO_CHAN_INFO_SCALE),
		.modified = 1,
	},
	IIO_CHAN_SOFT_TIMESTAMP(1),
};

// The private area holds only a pointer to the slot in sh->sensors, stored by shub_add_sensor
// before the device is registered.
static struct shub_sensor *to_sensor(struct iio_dev *indio_dev)
{
	return *(struct shub_sensor **)iio_priv(indio_dev);
}

static bool shub_link_usable(struct shub *sh)
{
	// Both the finished boot and link_ready are needed; either one alone refuses the read.
	return completion_done(&sh->boot_done) && sh->link_ready;
}

static bool shub_sample_ready(struct shub_sensor *s)
{
	// Removal also ends the wait, so a reader does not sit out the full 500 ms.
	return s->fresh || s->shub->removing;
}

// Switches the sensor on if needed, waits for a fresh sample and copies it into out. If the sensor
// was already on and a sample had already come in, fresh is still set, so the wait ends at once
// with that sample. Returns -EAGAIN when the link is down or nothing arrives within 500 ms.
// Returns -ENODEV when the hub lacks the type or is being removed.
static int shub_get_sample(struct shub_sensor *s, u8 *out)
{
	struct shub *sh = s->shub;
	int ret = 0;

	if (!shub_link_usable(sh))
		return -EAGAIN;
	// sensor_mask has one bit per sensor type; the light sensor, type 9, needs bit 9.
	if (!(sh->sensor_mask & BIT_ULL(s->type)))
		return -ENODEV;

	mutex_lock(&sh->state_lock);
	if (sh->removing) {
		ret = -ENODEV;
	} else {
		// Stamping last_use keeps the idle check from switching the sensor off within 5 s of this
		// read.
		s->last_use = jiffies;
		// shub_enable_sensor clears fresh, so the wait below only ends on a sample sent after the
		// enable.
		if (!s->enabled)
			ret = shub_enable_sensor(sh, s);
		if (!ret) {
			// Queuing the idle check makes sure the sensor goes off again once reads stop.
			shub_queue_idle(sh);
			shub_kick(sh);
		}
	}
	mutex_unlock(&sh->state_lock);
	if (ret)
		return ret;

	// The wait holds no lock; the stream parser sets fresh and wakes s->wq while holding io_lock.
	wait_event_timeout(s->wq, shub_sample_ready(s), msecs_to_jiffies(SHUB_SAMPLE_WAIT_MS));
	// Removal is checked before fresh, so a reader woken by removal gets -ENODEV even if a sample
	// came in.
	if (sh->removing)
		return -ENODEV;
	if (!s->fresh)
		return -EAGAIN;
	// The parser writes samples under io_lock, so copying under it never sees half a sample.
	mutex_lock(&sh->io_lock);
	memcpy(out, s->sample, SHUB_SAMPLE_LEN);
	mutex_unlock(&sh->io_lock);
	return 0;
}

static int shub_read_raw(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int *val, int *val2,
			 long mask)
{
	struct shub_sensor *s = to_sensor(indio_dev);
	struct shub *sh = s->shub;
	u8 sample[SHUB_SAMPLE_LEN];
	int ret;

	if (chan->type == IIO_ROT) {
		if (mask == IIO_CHAN_INFO_SCALE) {
			*val = 0;
			*val2 = SHUB_HEADING_SCALE_MICRO;
			return IIO_VAL_INT_PLUS_MICRO;
		}
		// The heading needs both slots: the accelerometer is fetched first and its sample stays in
		// its slot while the compass is fetched; the bytes left in the local sample are not used.
		ret = shub_get_sample(&sh->sensors[SHUB_SLOT_ACCEL], sample);
		if (!ret)
			ret = shub_get_sample(s, sample);
		if (ret)
			return ret;
		mutex_lock(&sh->io_lock);
		// Recomputes from both slots; with a zero accelerometer vector or parallel vectors the
		// previous heading is kept.
		shub_compute_heading(sh);
		*val = sh->heading;
		mutex_unlock(&sh->io_lock);
		return IIO_VAL_INT;
	}
	if (mask == IIO_CHAN_INFO_SCALE) {
		*val = 0;
		*val2 = SHUB_ACCEL_SCALE_NANO;
		return IIO_VAL_INT_PLUS_NANO;
	}
	if (mask == IIO_CHAN_INFO_SAMP_FREQ) {
		*val = 1000 / s->interval;
		return IIO_VAL_INT;
	}
	ret = shub_get_sample(s, sample);
	if (ret)
		return ret;
	switch (chan->type) {
	case IIO_ACCEL:
		*val = (s16)get_unaligned_le16(sample + 2 * (chan->channel2 - IIO_MOD_X));
		break;
	case IIO_LIGHT:
	case IIO_CCT:
		*val = (s32)get_unaligned_le32(sample + chan->address);
		break;
	case IIO_INTENSITY:
		*val = get_unaligned_le16(sample + chan->address);
		break;
	case IIO_PROXIMITY:
		*val = chan->channel ? get_unaligned_le16(sample + 1) : sample[0] == 1;
		break;
	default:
		return -EINVAL;
	}
	return IIO_VAL_INT;
}

static int shub_write_raw(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int val, int val2,
			  long mask)
{
	struct shub_sensor *s = to_sensor(indio_dev);
	struct shub *sh = s->shub;
	int ret = 0;

	// Only the sampling rate can be written, and only 1 to 200 Hz.
	if (mask != IIO_CHAN_INFO_SAMP_FREQ || val < 1 || val > SHUB_FREQ_MAX)
		return -EINVAL;
	mutex_lock(&sh->state_lock);
	if (sh->removing) {
		ret = -ENODEV;
	} else {
		// Integer division: 3 Hz becomes 333 ms, which reads back as 1000 / 333 = 3; 150 Hz
		// becomes 6 ms, which reads back as 166.
		s->interval = (u16)(1000 / val);
		// A sensor that is on gets the enable command again with the new interval; one that is off
		// takes it at its next enable.
		if (s->enabled)
			ret = shub_enable_sensor(sh, s);
	}
	mutex_unlock(&sh->state_lock);
	return ret;
}

static const struct iio_info shub_iio_info = {
	.read_raw = shub_read_raw,
	.write_raw = shub_write_raw,
};

static int shub_compass_postenable(struct iio_dev *indio_dev)
{
	struct shub *sh = to_sensor(indio_dev)->shub;
	int ret = 0;

	mutex_lock(&sh->state_lock);
	if (sh->removing) {
		mutex_unlock(&sh->state_lock);
		return -ENODEV;
	}
	// compass_wanted lets shub_restore_sensors start the stream again after a hub boot.
	// compass_streaming stays false until shub_compass_start succeeds, so no heading is pushed
	// before both sensors are on.
	sh->compass_wanted = true;
	sh->compass_streaming = false;
	if (!shub_link_usable(sh)) {
		/* The boot starts the stream once the link is up. */
		mutex_unlock(&sh->state_lock);
		return 0;
	}
	ret = shub_compass_start(sh);
	if (!ret) {
		shub_queue_idle(sh);
		shub_kick(sh);
	}
	mutex_unlock(&sh->state_lock);
	return ret;
}

static int shub_compass_predisable(struct iio_dev *indio_dev)
{
	struct shub *sh = to_sensor(indio_dev)->shub;

	mutex_lock(&sh->state_lock);
	// With streaming off, the idle check stops refreshing last_use for the accelerometer and
	// compass, so they go off 5 s after their last use.
	sh->compass_wanted = false;
	sh->compass_streaming = false;
	mutex_unlock(&sh->state_lock);
	return 0;
}

static const struct iio_buffer_setup_ops shub_compass_buffer_ops = {
	.postenable = shub_compass_postenable,
	.predisable = shub_compass_predisable,
};

/* Runs nested in the stream parser, which holds io_lock. */
static irqreturn_t shub_compass_handler(int irq, void *p)
{
	// Pushes the heading shub_compass_sample has just computed; the zeroed scan keeps the padding
	// bytes zero.
	struct iio_poll_func *pf = (struct iio_poll_func *)p;
	struct iio_dev *indio_dev = pf->indio_dev;
	struct shub *sh = to_sensor(indio_dev)->shub;
	u8 scan[SHUB_SCAN_BYTES] = {};

	put_unaligned_le32((u32)sh->heading, scan);
	iio_push_to_buffers_with_ts(indio_dev, scan, sizeof(scan), iio_get_time_ns(indio_dev));
	iio_trigger_notify_done(indio_dev->trig);
	return IRQ_HANDLED;
}

int shub_add_sensor(struct shub *sh, int slot, const char *name, u8 type, u16 interval,
		    const struct iio_chan_spec *channels, int num_channels)
{
	struct device *dev = &sh->spi->dev;
	struct shub_sensor *s = &sh->sensors[slot];
	struct iio_trigger *trig = NULL;
	struct iio_dev *indio_dev;
	int ret;

	// The private area is sized for a single pointer to the slot.
	indio_dev = devm_iio_device_alloc(dev, sizeof(struct shub_sensor *));
	if (!indio_dev)
		return -ENOMEM;
	*(struct shub_sensor **)iio_priv(indio_dev) = s;
	indio_dev->name = name;
	indio_dev->info = &shub_iio_info;
	indio_dev->modes = INDIO_DIRECT_MODE;
	indio_dev->channels = channels;
	indio_dev->num_channels = num_channels;

	// The pointer comparison picks the compass: only it gets a trigger and a triggered buffer.
	if (channels == shub_compass_channels) {
		trig = devm_iio_trigger_alloc(dev, "%s-dev%d", name, iio_device_id(indio_dev));
		if (!trig)
			return -ENOMEM;
		ret = devm_iio_trigger_register(dev, trig);
		if (ret)
			return ret;
		// The device starts with its own trigger as current trigger; iio_trigger_get takes the
		// reference that the current trigger holds.
		indio_dev->trig = iio_trigger_get(trig);
		// No top half: shub_compass_handler runs as the poll function when shub_compass_sample
		// fires the trigger.
		ret = devm_iio_triggered_buffer_setup(dev, indio_dev, NULL, shub_compass_handler,
						      &shub_compass_buffer_ops);
		if (ret)
			return ret;
	}

	/* The stream parser takes samples for this slot from here on. */
	mutex_lock(&sh->io_lock);
	// From here ssp_sample sees s->shub set and starts writing samples for this type into the
	// slot.
	s->indio_dev = indio_dev;
	s->shub = sh;
	s->type = type;
	s->interval = interval;
	init_waitqueue_head(&s->wq);
	if (trig)
		sh->compass_trig = trig;
	mutex_unlock(&sh->io_lock);

	// Registration comes last, so user space cannot reach the device before the slot is filled;
	// everything allocated here is devm-managed and goes with the SPI device.
	return devm_iio_device_register(dev, indio_dev);
}

int shub_add_sensors(struct shub *sh)
{
	int ret;

	// Stops at the first failure; the types are 0, 9 and 7, starting at intervals of 100, 200 and
	// 200 ms.
	ret = shub_add_sensor(sh, SHUB_SLOT_ACCEL, "bcm4775-accel", 0, 100, shub_accel_channels,
			      ARRAY_SIZE(shub_accel_channels));
	if (!ret)
		ret = shub_add_sensor(sh, SHUB_SLOT_LIGHT, "bcm4775-light", 9, 200, shub_light_channels,
				      ARRAY_SIZE(shub_light_channels));
	if (!ret)
		ret = shub_add_sensor(sh, SHUB_SLOT_PROX, "bcm4775-prox", 7, 200, shub_prox_channels,
				      ARRAY_SIZE(shub_prox_channels));
	return ret;
}

void shub_compass_work(struct work_struct *work)
{
	struct shub *sh = container_of(work, struct shub, compass_work);
	int ret;

	// No compass device is added once removal has begun.
	if (sh->removing)
		return;
	ret = shub_add_sensor(sh, SHUB_SLOT_COMPASS, "bcm4775-compass", 4, 100, shub_compass_channels,
			      ARRAY_SIZE(shub_compass_channels));
	// A missing compass only costs this warning; the other sensors stay.
	if (ret)
		dev_warn(&sh->spi->dev, "no compass: %d\n", ret);
}
