/*
 * Describes an Industrial I/O device to the IIO core. A driver allocates an iio_dev with room for
 * its private state, fills in the channel array, iio_info callbacks and supported modes, and then
 * registers it. Each iio_chan_spec says what a channel measures and which attributes its info
 * masks expose. Its scan_type says how one sample is laid out in a buffered scan. read_raw and
 * write_raw receive the attribute being accessed as mask.
 */
#pragma once
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/iio/types.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct iio_dev;
struct iio_trigger;
struct iio_buffer;
struct iio_poll_func;

enum iio_endian {
	IIO_CPU,
	IIO_BE,
	IIO_LE,
};

/* realbits is the meaningful width, storagebits the slot the sample takes in a scan, and shift its
   distance from bit 0. A 12-bit value in a 16-bit slot with shift 4 is (raw >> 4) & 0xfff. */
struct iio_scan_type {
	char sign;	      /* 's' or 'u' */
	u8 realbits;
	u8 storagebits;
	u8 shift;
	u8 repeat;
	enum iio_endian endianness;
};

/* Says which info mask an attribute goes in: the channel's own, or one shared by every channel of
   the same type, the same direction, or the whole device. */
enum iio_shared_by {
	IIO_SEPARATE,
	IIO_SHARED_BY_TYPE,
	IIO_SHARED_BY_DIR,
	IIO_SHARED_BY_ALL,
};

struct iio_chan_spec {
	enum iio_chan_type type;
	int channel;
	int channel2;
	unsigned long address;
	int scan_index;
	struct iio_scan_type scan_type;
	long info_mask_separate;
	long info_mask_shared_by_type;
	long info_mask_shared_by_dir;
	long info_mask_shared_by_all;
	const char *datasheet_name;
	const char *extend_name;
	unsigned modified : 1;
	unsigned indexed : 1;
	unsigned output : 1;
	unsigned differential : 1;
};

/* A signed 64-bit scan slot for the capture time; channel is -1 because it has no number, and _si
   sets its place in the scan. */
#define IIO_CHAN_SOFT_TIMESTAMP(_si)                                            \
	{                                                                       \
		.type = IIO_TIMESTAMP, .channel = -1, .scan_index = _si,        \
		.scan_type = {.sign = 's', .realbits = 64, .storagebits = 64 }, \
	}

struct iio_info {
	int (*read_raw)(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int *val, int *val2,
			long mask);
	int (*write_raw)(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int val, int val2,
			 long mask);
	int (*write_raw_get_fmt)(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, long mask);
};

struct iio_buffer_setup_ops {
	int (*preenable)(struct iio_dev *);
	int (*postenable)(struct iio_dev *);
	int (*predisable)(struct iio_dev *);
	int (*postdisable)(struct iio_dev *);
	bool (*validate_scan_mask)(struct iio_dev *indio_dev, const unsigned long *scan_mask);
};

/* Bits of iio_dev.modes: direct mode allows single reads through read_raw, and the buffer modes
   say how scans can be captured. */
#define INDIO_DIRECT_MODE 0x01
#define INDIO_BUFFER_TRIGGERED 0x02
#define INDIO_BUFFER_SOFTWARE 0x04
#define INDIO_BUFFER_HARDWARE 0x08
#define INDIO_ALL_BUFFER_MODES (INDIO_BUFFER_TRIGGERED | INDIO_BUFFER_HARDWARE | INDIO_BUFFER_SOFTWARE)

struct iio_dev {
	int modes;
	struct device dev;
	struct iio_buffer *buffer;
	int scan_bytes;
	const unsigned long *available_scan_masks;
	unsigned long *active_scan_mask;
	bool scan_timestamp;
	struct iio_trigger *trig;
	struct iio_poll_func *pollfunc;
	struct iio_poll_func *pollfunc_event;
	struct iio_chan_spec const *channels;
	int num_channels;
	const char *name;
	const char *label;
	const struct iio_info *info;
	const struct iio_buffer_setup_ops *setup_ops;
	void *priv;
};

/* Returns the area reserved through sizeof_priv at allocation, which is kept apart from the
   embedded device's drvdata. */
static inline void *iio_priv(const struct iio_dev *indio_dev) { return indio_dev->priv; }
static inline struct iio_dev *dev_to_iio_dev(struct device *dev) { return container_of(dev, struct iio_dev, dev); }
static inline void iio_device_set_drvdata(struct iio_dev *indio_dev, void *data) { dev_set_drvdata(&indio_dev->dev, data); }
static inline void *iio_device_get_drvdata(const struct iio_dev *indio_dev) { return dev_get_drvdata(&indio_dev->dev); }

struct iio_dev *iio_device_alloc(struct device *parent, int sizeof_priv);
void iio_device_free(struct iio_dev *indio_dev);
struct iio_dev *devm_iio_device_alloc(struct device *parent, int sizeof_priv);
int iio_device_register(struct iio_dev *indio_dev);
void iio_device_unregister(struct iio_dev *indio_dev);
int devm_iio_device_register(struct device *dev, struct iio_dev *indio_dev);
int iio_device_id(struct iio_dev *indio_dev);
bool iio_buffer_enabled(struct iio_dev *indio_dev);

/* Nanoseconds of the device's clock (CLOCK_REALTIME by default, as the kernel). */
s64 iio_get_time_ns(const struct iio_dev *indio_dev);
