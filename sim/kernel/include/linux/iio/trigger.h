/*
 * Models IIO triggers. A trigger is allocated with a printf-style name, given driver data and ops,
 * and registered. Devices attach their poll functions as consumers, and on each event the
 * trigger's driver calls iio_trigger_poll_nested and then iio_trigger_notify_done.
 */
#pragma once
#include <linux/device.h>
#include <linux/iio/iio.h>

struct iio_trigger;

struct iio_trigger_ops {
	int (*set_trigger_state)(struct iio_trigger *trig, bool state);
	void (*reenable)(struct iio_trigger *trig);
	int (*validate_device)(struct iio_trigger *trig, struct iio_dev *indio_dev);
};

struct iio_trigger {
	const struct iio_trigger_ops *ops;
	struct module *owner;
	int id;
	const char *name;
	struct device dev;
	/* Devices whose poll function is attached: they run on every poll. */
	struct iio_poll_func *consumers[4];
	int use_count;
	bool registered;
	void *priv;
};

static inline void iio_trigger_set_drvdata(struct iio_trigger *trig, void *data) { trig->priv = data; }
static inline void *iio_trigger_get_drvdata(struct iio_trigger *trig) { return trig->priv; }

/* __printf(2, 3) lets the compiler check fmt, the second argument, against the variadic arguments
   that start at the third. */
__printf(2, 3) struct iio_trigger *iio_trigger_alloc(struct device *parent, const char *fmt, ...);
void iio_trigger_free(struct iio_trigger *trig);
__printf(2, 3) struct iio_trigger *devm_iio_trigger_alloc(struct device *parent, const char *fmt, ...);
int iio_trigger_register(struct iio_trigger *trig);
void iio_trigger_unregister(struct iio_trigger *trig);
int devm_iio_trigger_register(struct device *dev, struct iio_trigger *trig);
struct iio_trigger *iio_trigger_get(struct iio_trigger *trig);
void iio_trigger_put(struct iio_trigger *trig);

/* Runs the attached devices' handlers at once, in the caller's context. */
void iio_trigger_poll_nested(struct iio_trigger *trig);
void iio_trigger_notify_done(struct iio_trigger *trig);
