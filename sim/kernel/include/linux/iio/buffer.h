#pragma once
#include <linux/iio/iio.h>

struct iio_buffer;

/* Pushes one scan; data_total_len shorter than a scan is refused (-ENOSPC). */
int iio_push_to_buffers_with_ts(struct iio_dev *indio_dev, void *data, size_t data_total_len, s64 timestamp);
int iio_push_to_buffers(struct iio_dev *indio_dev, const void *data);

struct iio_buffer *iio_kfifo_allocate(void);
void iio_kfifo_free(struct iio_buffer *r);
int iio_device_attach_buffer(struct iio_dev *indio_dev, struct iio_buffer *buffer);
