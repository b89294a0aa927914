/*
 * Ties a device's top-half handler h and threaded handler thread to a trigger.
 * iio_pollfunc_store_time fits the h signature, so it can serve as h to record the capture time in
 * timestamp.
 */
#pragma once
#include <linux/interrupt.h>
#include <linux/iio/iio.h>

struct iio_poll_func {
	struct iio_dev *indio_dev;
	irqreturn_t (*h)(int irq, void *p);
	irqreturn_t (*thread)(int irq, void *p);
	int type;
	char *name;
	int irq;
	s64 timestamp;
};

__printf(5, 6) struct iio_poll_func *iio_alloc_pollfunc(irqreturn_t (*h)(int irq, void *p),
							 irqreturn_t (*thread)(int irq, void *p), int type,
							 struct iio_dev *indio_dev, const char *fmt, ...);
void iio_dealloc_pollfunc(struct iio_poll_func *pf);
irqreturn_t iio_pollfunc_store_time(int irq, void *p);
