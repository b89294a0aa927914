/*
 * Declares V4L2 subdevices. A v4l2_subdev bundles a media entity, its operation tables and an
 * active state holding each pad's format, crop and compose rectangle. Callers reach the operations
 * through v4l2_subdev_call(), which returns -ENODEV for a null subdevice and -ENOIOCTLCMD when the
 * operation group or the function is missing. v4l2_subdev_call_state_active() wraps a pad
 * operation between v4l2_subdev_lock_and_get_active_state() and v4l2_subdev_unlock_state(). A
 * driver calls v4l2_subdev_init() with its ops, then v4l2_subdev_init_finalize() to set up the
 * active state, and v4l2_subdev_cleanup() at teardown.
 */
#pragma once
/* Subdevices: a sensor or a bridge part, its operations, its active state and /dev/v4l-subdevN. */
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <media/media-entity.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-fh.h>
#include <media/v4l2-mediabus.h>

struct v4l2_device;
struct v4l2_ctrl_handler;
struct v4l2_subdev;
struct v4l2_async_notifier;
struct v4l2_async_connection;

/* Per-pad record inside a state: the media-bus format and the crop and compose rectangles. */
struct v4l2_subdev_pad_config {
	struct v4l2_mbus_framefmt format;
	struct v4l2_rect crop;
	struct v4l2_rect compose;
};

struct v4l2_subdev_state {
	struct mutex _lock;
	/* The mutex that locking the state takes; _lock gives the state a mutex of its own for this
	   pointer to use. */
	struct mutex *lock;
	struct v4l2_subdev *sd;
	/* Indexed by pad number; v4l2_subdev_state_get_format() and v4l2_subdev_state_get_crop()
	   return members of one entry. */
	struct v4l2_subdev_pad_config *pads;
};

struct v4l2_subdev_core_ops {
	int (*log_status)(struct v4l2_subdev *sd);
	long (*ioctl)(struct v4l2_subdev *sd, unsigned int cmd, void *arg);
	int (*s_power)(struct v4l2_subdev *sd, int on);
};

struct v4l2_subdev_video_ops {
	int (*s_stream)(struct v4l2_subdev *sd, int enable);
};

/* Every pad operation takes the state it reads or writes: either the subdevice's active_state or
   the state that a subdevice file handle carries in v4l2_subdev_fh.state. */
struct v4l2_subdev_pad_ops {
	int (*enum_mbus_code)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code);
	int (*enum_frame_size)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			       struct v4l2_subdev_frame_size_enum *fse);
	int (*get_fmt)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, struct v4l2_subdev_format *format);
	int (*set_fmt)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, struct v4l2_subdev_format *format);
	int (*get_selection)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel);
	int (*set_selection)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel);
	/* Receives the formats on both ends of a link; v4l2_subdev_link_validate() is the entry point
	   for checking a link. */
	int (*link_validate)(struct v4l2_subdev *sd, struct media_link *link, struct v4l2_subdev_format *source_fmt,
			     struct v4l2_subdev_format *sink_fmt);
	/* Start or stop the streams of a source pad; called with the active state locked. */
	int (*enable_streams)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, u32 pad, u64 streams_mask);
	/* The stop side of enable_streams, for the same pad and stream mask. */
	int (*disable_streams)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, u32 pad, u64 streams_mask);
};

/* Any group may be null, and so may any function inside a group; v4l2_subdev_call() checks both
   and returns -ENOIOCTLCMD for a missing one. */
struct v4l2_subdev_ops {
	const struct v4l2_subdev_core_ops *core;
	const struct v4l2_subdev_video_ops *video;
	const struct v4l2_subdev_pad_ops *pad;
};

struct v4l2_subdev_internal_ops {
	int (*init_state)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state);
	int (*registered)(struct v4l2_subdev *sd);
	void (*unregistered)(struct v4l2_subdev *sd);
	int (*open)(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh);
	int (*close)(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh);
};

#define V4L2_SUBDEV_FL_IS_I2C (1U << 0)
#define V4L2_SUBDEV_FL_HAS_DEVNODE (1U << 2)
#define V4L2_SUBDEV_FL_HAS_EVENTS (1U << 3)

struct v4l2_subdev {
	/* Embedded, so media_entity_to_v4l2_subdev() gets back to the subdevice from an entity pointer
	   with container_of. */
	struct media_entity entity;
	struct list_head list;
	struct module *owner;
	bool owner_v4l2_dev;
	u32 flags;
	struct v4l2_device *v4l2_dev;
	const struct v4l2_subdev_ops *ops;
	const struct v4l2_subdev_internal_ops *internal_ops;
	struct v4l2_ctrl_handler *ctrl_handler;
	/* A fixed 52-byte buffer, so a longer name must be cut to fit along with its terminator. */
	char name[52];
	u32 grp_id;
	/* The driver's private pointer, written through v4l2_set_subdevdata() and read through
	   v4l2_get_subdevdata(). */
	void *dev_priv;
	void *host_priv;
	/* Must have the subdevice as its driver data, because vdev_to_v4l2_subdev() reads the
	   subdevice back from there. */
	struct video_device *devnode;
	struct device *dev;
	struct fwnode_handle *fwnode;
	struct list_head async_list;
	struct list_head async_subdev_endpoint_list;
	struct v4l2_async_notifier *subdev_notifier;
	struct v4l2_async_notifier *notifier;
	struct v4l2_async_connection *asc;
	/* Set up by v4l2_subdev_init_finalize(); v4l2_subdev_call_state_active() locks it around a pad
	   call. */
	struct v4l2_subdev_state *active_state;
	struct mutex *state_lock;
	/* Streams of the source pads that enable_streams started. */
	u64 enabled_streams;
};

/* Per-open record of the subdevice node: the generic file handle plus a state of its own. */
struct v4l2_subdev_fh {
	struct v4l2_fh vfh;
	struct module *owner;
	struct v4l2_subdev_state *state;
};

#define media_entity_to_v4l2_subdev(ent) container_of(ent, struct v4l2_subdev, entity)
#define vdev_to_v4l2_subdev(vdev) ((struct v4l2_subdev *)video_get_drvdata(vdev))

static inline void v4l2_set_subdevdata(struct v4l2_subdev *sd, void *p) { sd->dev_priv = p; }
static inline void *v4l2_get_subdevdata(const struct v4l2_subdev *sd) { return sd->dev_priv; }

void v4l2_subdev_init(struct v4l2_subdev *sd, const struct v4l2_subdev_ops *ops);
int __v4l2_subdev_init_finalize(struct v4l2_subdev *sd, const char *name, struct lock_class_key *key);
/* Builds the lock name by stringizing the argument: v4l2_subdev_init_finalize(&priv->sd) passes
   "&priv->sd->active_state" and no lock class key. */
#define v4l2_subdev_init_finalize(sd) __v4l2_subdev_init_finalize(sd, #sd "->active_state", nullptr)
void v4l2_subdev_cleanup(struct v4l2_subdev *sd);

/* Returns the active state with its lock held; pair each call with v4l2_subdev_unlock_state(). */
struct v4l2_subdev_state *v4l2_subdev_lock_and_get_active_state(struct v4l2_subdev *sd);
struct v4l2_subdev_state *v4l2_subdev_get_locked_active_state(struct v4l2_subdev *sd);
void v4l2_subdev_lock_state(struct v4l2_subdev_state *state);
void v4l2_subdev_unlock_state(struct v4l2_subdev_state *state);
/* Returns the format entry of the given pad inside the state's pads array. */
struct v4l2_mbus_framefmt *v4l2_subdev_state_get_format(struct v4l2_subdev_state *state, unsigned int pad);
struct v4l2_rect *v4l2_subdev_state_get_crop(struct v4l2_subdev_state *state, unsigned int pad);
/* get_fmt for drivers that keep their format in the state. */
int v4l2_subdev_get_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, struct v4l2_subdev_format *format);
int v4l2_subdev_link_validate(struct media_link *link);

/*
 * Starts or stops streams of a source pad through enable_streams and
 * disable_streams, with the active state locked: -EINVAL for a pad that is
 * not a source, -EALREADY for streams already in the asked state.
 */
int v4l2_subdev_enable_streams(struct v4l2_subdev *sd, u32 pad, u64 streams_mask);
/* The stop side of v4l2_subdev_enable_streams(), with the same pad and mask rules. */
int v4l2_subdev_disable_streams(struct v4l2_subdev *sd, u32 pad, u64 streams_mask);
/* s_stream for drivers that implement enable_streams: stream 0 of the first source pad. */
int v4l2_subdev_s_stream_helper(struct v4l2_subdev *sd, int enable);

/* File operations for the subdevice's device node. */
extern const struct v4l2_file_operations v4l2_subdev_fops;

/*
 * Calls an operation: -ENODEV without a subdevice, -ENOIOCTLCMD without the
 * operation. Pad operations get the active state locked when the caller
 * passes none and the subdevice has one.
 */
#define v4l2_subdev_call(sd, o, f, ...)                                                              \
	({                                                                                           \
		struct v4l2_subdev *__sd = (sd);                                                     \
		long __result;                                                                       \
		if (!__sd)                                                                           \
			__result = -ENODEV;                                                          \
		else if (!(__sd->ops->o && __sd->ops->o->f))                                         \
			__result = -ENOIOCTLCMD;                                                     \
		else                                                                                 \
			__result = __sd->ops->o->f(__sd, ##__VA_ARGS__);                             \
		(int)__result;                                                                       \
	})

/* A pad operation on the subdevice's active state, taken and released around the call. */
#define v4l2_subdev_call_state_active(sd, o, f, ...)                                                 \
	({                                                                                           \
		struct v4l2_subdev *__sda = (sd);                                                     \
		struct v4l2_subdev_state *__sda_state = __sda ? v4l2_subdev_lock_and_get_active_state(__sda) : nullptr; \
		int __sda_r = v4l2_subdev_call(__sda, o, f, __sda_state, ##__VA_ARGS__);                      \
		if (__sda_state)                                                                         \
			v4l2_subdev_unlock_state(__sda_state);                                           \
		__sda_r;                                                                                 \
	})
