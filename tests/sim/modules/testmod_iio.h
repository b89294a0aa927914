// What the IIO test module shares with its test, through its device's driver data.
#pragma once

#include <linux/iio/iio.h>
#include <linux/iio/trigger.h>

struct testmod_iio {
	struct iio_dev *indio_dev;
	struct iio_trigger *trig;
	int accel[3];
	int prox_flag, prox_count;
	int lux;
	int red;
	int heading;
	int read_error;  /* returned by every read when set */
	int write_error; /* returned by every write when set */
	int freq;	 /* sampling frequency written, integer part */
	int freq_micro;
	int postenable_error;
	char ops[128]; /* setup operations in the order they ran */
	size_t scan_len; /* bytes the handler pushes (16 normally) */
	int push_ret;
	int handled;
	bool skip_done; /* the handler forgets iio_trigger_notify_done */
	/* Polls the trigger in the caller's context. */
	void (*poll)(struct testmod_iio *t);
};
