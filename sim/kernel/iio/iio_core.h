// The IIO core's own state of a device, its buffer and its triggers.
#pragma once

#include <linux/iio/buffer.h>
#include <linux/iio/iio.h>
#include <linux/iio/trigger.h>
#include <linux/iio/trigger_consumer.h>
#include <linux/wait.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

struct kernfs_node;

struct iio_buffer {
	unsigned int length = 2;
	unsigned int watermark = 1;
	unsigned int bytes_per_datum = 0;
	bool enabled = false;
	std::vector<bool> scan_mask; // by channel table position
	bool scan_timestamp = false;
	std::deque<std::vector<uint8_t>> fifo;
	wait_queue_head_t pollq;
};

namespace vesk::iio {

struct Opaque {
	struct iio_dev indio_dev {};
	int id = -1;
	bool registered = false;
	bool busy = false; // the character device is open
	struct mutex mlock;
	struct cdev chrdev {};
	bool chrdev_added = false;
	kernfs_node *dir = nullptr;
	std::vector<uint8_t> priv;
};

Opaque *to_opaque(const struct iio_dev *indio_dev);

// The lowest number not yet taken (iio:deviceN and triggerN count from 0).
inline int lowest_free(const std::set<int> &taken)
{
	int id = 0;
	while (taken.count(id))
		id++;
	return id;
}

// The attribute's name by the kernel's rules: in_<type>[index][_modifier][_extend]_<postfix>,
// with the shared forms leaving out what they share.
std::string attr_name(const struct iio_chan_spec *chan, const char *postfix, enum iio_shared_by shared);
// A value as read_raw returned it ("0.002394202", "12").
std::string format_value(int type, int val, int val2);
// Text into an integer and a fractional part scaled by fract_mult (micro: 100000).
int str_to_fixpoint(const char *str, int fract_mult, int *integer, int *fract);

// Buffer and trigger parts of registration.
void buffer_add_files(struct iio_dev *indio_dev, kernfs_node *dir);
void buffer_disable_all(struct iio_dev *indio_dev);
void trigger_add_files(struct iio_dev *indio_dev, kernfs_node *dir);
int chrdev_add(Opaque *op);
void chrdev_del(Opaque *op);

// Attaches or detaches a device's poll function to its current trigger.
int trigger_attach(struct iio_trigger *trig, struct iio_poll_func *pf);
void trigger_detach(struct iio_trigger *trig, struct iio_poll_func *pf);
struct iio_trigger *trigger_by_name(const char *name);

} // namespace vesk::iio
