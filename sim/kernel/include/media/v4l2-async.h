/*
 * Lets a device wait for subdevices that appear later, matched by firmware node or by I2C adapter
 * and address. A notifier is set up with v4l2_async_nf_init for a v4l2_device or
 * v4l2_async_subdev_nf_init for a subdevice. It collects connections through the add_fwnode calls
 * and is then registered. Its ops are told as each subdevice binds, when all are bound, and when
 * they unbind. v4l2_async_nf_cleanup frees the connections, and ops->destroy is called for each
 * one.
 */
#pragma once
/* Asynchronous binding of subdevices to the device that waits for them, by firmware node. */
#include <linux/list.h>
#include <linux/module.h>
#include <linux/types.h>

struct device;
struct fwnode_handle;
struct v4l2_device;
struct v4l2_subdev;
struct v4l2_async_notifier;

enum v4l2_async_match_type {
	V4L2_ASYNC_MATCH_TYPE_I2C,
	V4L2_ASYNC_MATCH_TYPE_FWNODE,
};

struct v4l2_async_match_desc {
	enum v4l2_async_match_type type;
	/* Which member holds depends on type: fwnode for V4L2_ASYNC_MATCH_TYPE_FWNODE, i2c for
	   V4L2_ASYNC_MATCH_TYPE_I2C. */
	union {
		struct fwnode_handle *fwnode;
		struct {
			int adapter_id;
			unsigned short address;
		} i2c;
	};
};

struct v4l2_async_connection {
	struct v4l2_async_match_desc match;
	struct v4l2_async_notifier *notifier;
	struct list_head asc_entry;
	struct list_head asc_subdev_entry;
	struct v4l2_subdev *sd;
};

struct v4l2_async_notifier_operations {
	int (*bound)(struct v4l2_async_notifier *notifier, struct v4l2_subdev *subdev,
		     struct v4l2_async_connection *asc);
	int (*complete)(struct v4l2_async_notifier *notifier);
	void (*unbind)(struct v4l2_async_notifier *notifier, struct v4l2_subdev *subdev,
		       struct v4l2_async_connection *asc);
	void (*destroy)(struct v4l2_async_connection *asc);
};

/* Only one of v4l2_dev and sd is set, by whichever of the two init calls was used. */
struct v4l2_async_notifier {
	const struct v4l2_async_notifier_operations *ops;
	struct v4l2_device *v4l2_dev;
	struct v4l2_subdev *sd;
	struct v4l2_async_notifier *parent;
	struct list_head waiting_list;
	struct list_head done_list;
	struct list_head notifier_entry;
	bool registered;
};

void v4l2_async_nf_init(struct v4l2_async_notifier *notifier, struct v4l2_device *v4l2_dev);
void v4l2_async_subdev_nf_init(struct v4l2_async_notifier *notifier, struct v4l2_subdev *sd);
struct v4l2_async_connection *__v4l2_async_nf_add_fwnode_remote(struct v4l2_async_notifier *notif,
								struct fwnode_handle *endpoint,
								unsigned int asc_struct_size);
/* Passes sizeof(type) so the connection can be allocated inside a larger driver struct. The cast
   only makes sense if type begins with a struct v4l2_async_connection. */
#define v4l2_async_nf_add_fwnode_remote(notifier, ep, type) \
	((type *)__v4l2_async_nf_add_fwnode_remote(notifier, ep, sizeof(type)))
struct v4l2_async_connection *__v4l2_async_nf_add_fwnode(struct v4l2_async_notifier *notif,
							 struct fwnode_handle *fwnode, unsigned int asc_struct_size);
#define v4l2_async_nf_add_fwnode(notifier, fwnode, type) \
	((type *)__v4l2_async_nf_add_fwnode(notifier, fwnode, sizeof(type)))
int v4l2_async_nf_register(struct v4l2_async_notifier *notifier);
void v4l2_async_nf_unregister(struct v4l2_async_notifier *notifier);
void v4l2_async_nf_cleanup(struct v4l2_async_notifier *notifier);

int __v4l2_async_register_subdev(struct v4l2_subdev *sd, struct module *module);
/* THIS_MODULE is expanded at the call site, so the subdevice's own module is recorded. */
#define v4l2_async_register_subdev(sd) __v4l2_async_register_subdev(sd, THIS_MODULE)
/*
 * Registers a sensor and a notifier of its own for the "flash-leds" and
 * "lens-focus" devices its node names; unregistering the subdevice frees it.
 */
int v4l2_async_register_subdev_sensor(struct v4l2_subdev *sd);
void v4l2_async_unregister_subdev(struct v4l2_subdev *sd);
