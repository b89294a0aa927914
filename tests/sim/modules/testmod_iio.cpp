// An IIO device of every channel form the tests name, with a triggered buffer
// streaming one 32-bit value and a timestamp.
#include <linux/iio/buffer.h>
#include <linux/iio/iio.h>
#include <linux/iio/trigger.h>
#include <linux/iio/trigger_consumer.h>
#include <linux/iio/triggered_buffer.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/string.h>

#include <cstdio>

#include "testmod_iio.h"

// Holds only a pointer to the test's shared state: that state is a separate devm allocation, and
// every callback reaches it through to_t().
struct testmod_priv {
	struct testmod_iio *t;
};

// Builds one accelerometer axis. scan_index -1 keeps it out of buffered scans. Raw is read per
// axis, while scale and sampling frequency are shared by all three axes.
#define ACCEL(axis) { \
	.type = IIO_ACCEL, .channel2 = IIO_MOD_##axis, .scan_index = -1, \
	.info_mask_separate = BIT(IIO_CHAN_INFO_RAW), \
	.info_mask_shared_by_type = BIT(IIO_CHAN_INFO_SCALE) | BIT(IIO_CHAN_INFO_SAMP_FREQ), \
	.modified = 1 }

// Only the rotation channel (scan index 0, 4 bytes) and the soft timestamp (index 1) are in a
// scan. With the 8-byte timestamp aligned after the 4 data bytes, a scan is 4 + 4 padding + 8 = 16
// bytes, which matches scan_len and the handler's buffer.
static const struct iio_chan_spec testmod_channels[] = {
	ACCEL(X), ACCEL(Y), ACCEL(Z),
	{ .type = IIO_PROXIMITY, .channel = 0, .scan_index = -1,
	  .info_mask_separate = BIT(IIO_CHAN_INFO_RAW), .indexed = 1 },
	{ .type = IIO_PROXIMITY, .channel = 1, .scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_RAW),
	  .extend_name = "adc", .indexed = 1 },
	{ .type = IIO_LIGHT, .scan_index = -1, .info_mask_separate = BIT(IIO_CHAN_INFO_PROCESSED) },
	{ .type = IIO_INTENSITY, .channel2 = IIO_MOD_LIGHT_RED, .scan_index = -1,
	  .info_mask_separate = BIT(IIO_CHAN_INFO_RAW), .modified = 1 },
	{ .type = IIO_ROT, .channel2 = IIO_MOD_NORTH_MAGN_TILT_COMP, .scan_index = 0,
	  .scan_type = { .sign = 's', .realbits = 32, .storagebits = 32, .endianness = IIO_LE },
	  .info_mask_separate = BIT(IIO_CHAN_INFO_RAW), .info_mask_shared_by_type = BIT(IIO_CHAN_INFO_SCALE),
	  .modified = 1 },
	IIO_CHAN_SOFT_TIMESTAMP(1),
};

static struct testmod_iio *to_t(struct iio_dev *indio_dev)
{
	return ((struct testmod_priv *)iio_priv(indio_dev))->t;
}

// read_error, when set, fails every read, scale and frequency included. The mask is not checked
// past scale and frequency, so a raw read and the light channel's processed read both take the
// switch below.
static int testmod_read_raw(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int *val, int *val2,
			    long mask)
{
	struct testmod_iio *t = to_t(indio_dev);

	if (t->read_error)
		return t->read_error;
	if (mask == IIO_CHAN_INFO_SCALE) {
		*val = 0;
		*val2 = chan->type == IIO_ACCEL ? 2394202 : 1000;
		return chan->type == IIO_ACCEL ? IIO_VAL_INT_PLUS_NANO : IIO_VAL_INT_PLUS_MICRO;
	}
	if (mask == IIO_CHAN_INFO_SAMP_FREQ) {
		*val = t->freq;
		*val2 = t->freq_micro;
		return IIO_VAL_INT_PLUS_MICRO;
	}
	switch (chan->type) {
	case IIO_ACCEL:
		*val = t->accel[chan->channel2 - IIO_MOD_X];
		break;
	case IIO_PROXIMITY:
		*val = chan->channel ? t->prox_count : t->prox_flag;
		break;
	case IIO_LIGHT:
		*val = t->lux;
		break;
	case IIO_INTENSITY:
		*val = t->red;
		break;
	case IIO_ROT:
		*val = t->heading;
		break;
	default:
		return -EINVAL;
	}
	return IIO_VAL_INT;
}

// Only the sampling frequency can be written. Other masks fail with -EINVAL before write_error is
// looked at, so write_error affects only frequency writes. A write of 12.5 arrives as val 12 and
// val2 500000 and is stored as given.
static int testmod_write_raw(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int val, int val2,
			     long mask)
{
	struct testmod_iio *t = to_t(indio_dev);

	if (mask != IIO_CHAN_INFO_SAMP_FREQ)
		return -EINVAL;
	if (t->write_error)
		return t->write_error;
	t->freq = val;
	t->freq_micro = val2;
	return 0;
}

static const struct iio_info testmod_info = {
	.read_raw = testmod_read_raw,
	.write_raw = testmod_write_raw,
};

// Appends to ops without overflowing: snprintf is bounded by the space left and always
// NUL-terminates. Once ops is full, later names are cut short or dropped. It relies on ops
// starting empty, which the zeroed allocation in probe gives.
static void note(struct testmod_iio *t, const char *what)
{
	size_t n = strlen(t->ops);

	snprintf(t->ops + n, sizeof(t->ops) - n, "%s", what);
}

// A full enable and disable leaves "preenable postenable predisable postdisable " in ops.
static int testmod_preenable(struct iio_dev *indio_dev)
{
	note(to_t(indio_dev), "preenable ");
	return 0;
}

static int testmod_postenable(struct iio_dev *indio_dev)
{
	note(to_t(indio_dev), "postenable ");
	// A nonzero postenable_error makes enabling the buffer fail after both enable hooks have
	// already been noted.
	return to_t(indio_dev)->postenable_error;
}

static int testmod_predisable(struct iio_dev *indio_dev)
{
	note(to_t(indio_dev), "predisable ");
	return 0;
}

static int testmod_postdisable(struct iio_dev *indio_dev)
{
	note(to_t(indio_dev), "postdisable ");
	return 0;
}

static const struct iio_buffer_setup_ops testmod_buffer_ops = {
	.preenable = testmod_preenable,
	.postenable = testmod_postenable,
	.predisable = testmod_predisable,
	.postdisable = testmod_postdisable,
};

// Runs as the threaded half of the trigger. It puts heading in the first 4 bytes of a zeroed scan,
// pushes scan_len bytes with the device's current time as timestamp, keeps the push result in
// push_ret, and counts the run in handled.
static irqreturn_t testmod_handler(int irq, void *p)
{
	struct iio_poll_func *pf = (struct iio_poll_func *)p;
	struct testmod_iio *t = to_t(pf->indio_dev);
	u8 scan[16] = {};

	memcpy(scan, &t->heading, sizeof(t->heading));
	t->push_ret = iio_push_to_buffers_with_ts(pf->indio_dev, scan, t->scan_len, iio_get_time_ns(pf->indio_dev));
	t->handled++;
	// With skip_done set, the trigger is not told that this handler finished.
	if (!t->skip_done)
		iio_trigger_notify_done(pf->indio_dev->trig);
	return IRQ_HANDLED;
}

// Installed as t->poll so a test can fire the trigger. The nested poll runs the handler directly,
// so it has run by the time the call returns.
static void testmod_poll(struct testmod_iio *t)
{
	iio_trigger_poll_nested(t->trig);
}

static int testmod_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct testmod_iio *t;
	struct iio_dev *indio_dev;
	int ret;

	t = (struct testmod_iio *)devm_kzalloc(dev, sizeof(*t), GFP_KERNEL);
	indio_dev = devm_iio_device_alloc(dev, sizeof(struct testmod_priv));
	// Both allocations are checked together; devm frees whichever one succeeded when probe fails.
	if (!t || !indio_dev)
		return -ENOMEM;
	((struct testmod_priv *)iio_priv(indio_dev))->t = t;
	t->indio_dev = indio_dev;
	// Defaults: a 16-byte push and a sampling frequency of 10 until a test changes them.
	t->scan_len = 16;
	t->freq = 10;
	t->poll = testmod_poll;
	indio_dev->name = "testmod-sensor";
	indio_dev->info = &testmod_info;
	indio_dev->modes = INDIO_DIRECT_MODE;
	indio_dev->channels = testmod_channels;
	indio_dev->num_channels = ARRAY_SIZE(testmod_channels);

	// The trigger is named from the device name and id, e.g. "testmod-sensor-dev0" for id 0.
	t->trig = devm_iio_trigger_alloc(dev, "%s-dev%d", indio_dev->name, iio_device_id(indio_dev));
	if (!t->trig)
		return -ENOMEM;
	ret = devm_iio_trigger_register(dev, t->trig);
	if (ret)
		return ret;
	// Takes a reference for the device's own pointer to the trigger, on top of the registration
	// made just above.
	indio_dev->trig = iio_trigger_get(t->trig);
	// No top-half handler is given: testmod_handler runs only as the threaded half, through the
	// setup ops above.
	ret = devm_iio_triggered_buffer_setup(dev, indio_dev, NULL, testmod_handler, &testmod_buffer_ops);
	if (ret)
		return ret;
	// The test finds the shared state through this driver data, set before the device is
	// registered.
	platform_set_drvdata(pdev, t);
	return devm_iio_device_register(dev, indio_dev);
}

static struct platform_driver testmod_iio_driver = {
	.probe = testmod_probe,
	.driver = { .name = "testmod-iio" },
};
// Registers the driver at module load and unregisters it at unload; it binds platform devices
// named "testmod-iio".
module_platform_driver(testmod_iio_driver);
MODULE_LICENSE("GPL");
