#pragma once
#include <linux/types.h>
#include <media/v4l2-dev.h>

struct media_pad;
struct v4l2_ctrl_handler;

/*
 * A subdevice pad's link frequency in Hz: its LINK_FREQ control, else
 * PIXEL_RATE * mul / div (both non-zero), else -ENOENT.
 */
s64 v4l2_get_link_freq(const struct media_pad *pad, unsigned int mul, unsigned int div);
s64 __v4l2_get_link_freq_ctrl(struct v4l2_ctrl_handler *handler, unsigned int mul, unsigned int div);

struct i2c_client;
struct v4l2_subdev;
struct v4l2_subdev_ops;

/* A subdevice of an I2C client: the client as its device, owner and data, named "<driver> <bus>-<addr>". */
void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client, const struct v4l2_subdev_ops *ops);
/* Names it "<devname or driver name> <bus>-<%04x addr><postfix>". */
void v4l2_i2c_subdev_set_name(struct v4l2_subdev *sd, struct i2c_client *client, const char *devname,
			      const char *postfix);

/*
 * The entry of an array of sizes nearest to width x height: the smallest sum
 * of the absolute width and height differences; of equal ones the later.
 */
const void *__v4l2_find_nearest_size(const void *array, size_t array_size, size_t entry_size, size_t width_offset,
				     size_t height_offset, s32 width, s32 height);
#define v4l2_find_nearest_size(array, array_size, width_field, height_field, width, height)                   \
	({                                                                                                    \
		__typeof__(&(array)[0]) __nearest_array = (array);                                            \
		(__typeof__(&(array)[0]))__v4l2_find_nearest_size(                                            \
			__nearest_array, array_size, sizeof(*__nearest_array),                                \
			offsetof(__typeof__(*__nearest_array), width_field),                                  \
			offsetof(__typeof__(*__nearest_array), height_field), width, height);                 \
	})
