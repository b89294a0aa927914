// SPDX-License-Identifier: GPL-2.0
/*
 * Triggered buffers: a FIFO and a poll function for a device that pushes
 * its scans from a trigger's handler.
 */
#include <linux/export.h>
#include <linux/iio/buffer.h>
#include <linux/iio/iio.h>
#include <linux/iio/trigger_consumer.h>
#include <linux/iio/triggered_buffer.h>
#include <linux/module.h>

// Makes the FIFO and then the poll function, sets the setup ops and the triggered mode, and
// attaches the buffer. A failure frees what was made, in reverse order, and returns the error.
int iio_triggered_buffer_setup_ext(struct iio_dev *indio_dev, irqreturn_t (*h)(int irq, void *p),
				   irqreturn_t (*thread)(int irq, void *p), const struct iio_buffer_setup_ops *setup_ops,
				   const struct attribute **buffer_attrs)
{
	struct iio_buffer *buffer;
	int ret;

	buffer = iio_kfifo_allocate();
	if (!buffer)
		return -ENOMEM;
	// The poll function is named from the device name and id. IRQF_ONESHOT keeps the trigger
	// interrupt masked until the threaded half has run.
	indio_dev->pollfunc = iio_alloc_pollfunc(h, thread, IRQF_ONESHOT, indio_dev, "%s_consumer%d",
						 indio_dev->name, iio_device_id(indio_dev));
	if (!indio_dev->pollfunc) {
		ret = -ENOMEM;
		goto err_free_buffer;
	}
	indio_dev->setup_ops = setup_ops;
	indio_dev->modes |= INDIO_BUFFER_TRIGGERED;
	ret = iio_device_attach_buffer(indio_dev, buffer);
	if (ret)
		goto err_free_pollfunc;
	return 0;

err_free_pollfunc:
	iio_dealloc_pollfunc(indio_dev->pollfunc);
	indio_dev->pollfunc = NULL;
err_free_buffer:
	iio_kfifo_free(buffer);
	return ret;
}
EXPORT_SYMBOL(iio_triggered_buffer_setup_ext);

// Frees the attached buffer and the poll function and clears both pointers.
void iio_triggered_buffer_cleanup(struct iio_dev *indio_dev)
{
	iio_kfifo_free(indio_dev->buffer);
	indio_dev->buffer = NULL;
	iio_dealloc_pollfunc(indio_dev->pollfunc);
	indio_dev->pollfunc = NULL;
}
EXPORT_SYMBOL(iio_triggered_buffer_cleanup);

static void devm_iio_triggered_buffer_clean(void *data)
{
	iio_triggered_buffer_cleanup((struct iio_dev *)data);
}

int devm_iio_triggered_buffer_setup_ext(struct device *dev, struct iio_dev *indio_dev,
					irqreturn_t (*h)(int irq, void *p), irqreturn_t (*thread)(int irq, void *p),
					const struct iio_buffer_setup_ops *ops, const struct attribute **buffer_attrs)
{
	int ret = iio_triggered_buffer_setup_ext(indio_dev, h, thread, ops, buffer_attrs);
	if (ret)
		return ret;
	// If the action cannot be registered, devm_add_action_or_reset runs the cleanup at once.
	// Otherwise the cleanup runs when the device's managed resources are released.
	return devm_add_action_or_reset(dev, devm_iio_triggered_buffer_clean, indio_dev);
}
EXPORT_SYMBOL(devm_iio_triggered_buffer_setup_ext);

MODULE_DESCRIPTION("IIO helper functions for setting up triggered buffers");
MODULE_LICENSE("GPL");
