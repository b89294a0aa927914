/*
 * Declares setting up and cleaning up a triggered buffer for an IIO device: h and thread are given
 * as the hard and threaded handlers for each trigger, along with optional setup ops. The two
 * macros pass NULL for the extra buffer attributes, and the devm form also takes the owning
 * device.
 */
#pragma once
#include <linux/interrupt.h>
#include <linux/iio/iio.h>

int iio_triggered_buffer_setup_ext(struct iio_dev *indio_dev, irqreturn_t (*h)(int irq, void *p),
				   irqreturn_t (*thread)(int irq, void *p), const struct iio_buffer_setup_ops *setup_ops,
				   const struct attribute **buffer_attrs);
void iio_triggered_buffer_cleanup(struct iio_dev *indio_dev);
int devm_iio_triggered_buffer_setup_ext(struct device *dev, struct iio_dev *indio_dev,
					irqreturn_t (*h)(int irq, void *p), irqreturn_t (*thread)(int irq, void *p),
					const struct iio_buffer_setup_ops *ops, const struct attribute **buffer_attrs);

#define iio_triggered_buffer_setup(indio_dev, h, thread, setup_ops) \
	iio_triggered_buffer_setup_ext((indio_dev), (h), (thread), (setup_ops), NULL)
#define devm_iio_triggered_buffer_setup(dev, indio_dev, h, thread, setup_ops) \
	devm_iio_triggered_buffer_setup_ext((dev), (indio_dev), (h), (thread), (setup_ops), NULL)
