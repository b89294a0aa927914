// Helpers of I2C subdevices and of drivers that pick a mode from a size table.
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <media/v4l2-common.h>
#include <media/v4l2-subdev.h>

#include <cstdio>
#include <cstdlib>

// Builds the name as devname, adapter number, four-hex-digit address and postfix; for example
// devname "cam" on adapter 1 at address 0x1a with no postfix gives "cam 1-001a". A null devname
// falls back to the bound driver's name, or to the client's own name when no driver is bound.
void v4l2_i2c_subdev_set_name(struct v4l2_subdev *sd, struct i2c_client *client, const char *devname,
			      const char *postfix)
{
	if (!devname)
		devname = client->dev.driver ? client->dev.driver->name : client->name;
	std::snprintf(sd->name, sizeof(sd->name), "%s %d-%04x%s", devname, i2c_adapter_id(client->adapter),
		      client->addr, postfix ? postfix : "");
}

// Links the two objects both ways, so the subdevice's data is the client and the client's data is
// the subdevice. The name is set last, once the client is attached.
void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client, const struct v4l2_subdev_ops *ops)
{
	v4l2_subdev_init(sd, ops);
	sd->flags |= V4L2_SUBDEV_FL_IS_I2C;
	sd->owner = client->dev.driver ? client->dev.driver->owner : nullptr;
	sd->dev = &client->dev;
	v4l2_set_subdevdata(sd, client);
	i2c_set_clientdata(client, sd);
	v4l2_i2c_subdev_set_name(sd, client, nullptr, nullptr);
}

// Returns the entry with the smallest sum of width and height differences, or nullptr for an empty
// array. For entries 640x480 and 1280x720 and a request of 1000x700, the errors are 580 and 300,
// so the second entry wins.
const void *__v4l2_find_nearest_size(const void *array, size_t array_size, size_t entry_size, size_t width_offset,
				     size_t height_offset, s32 width, s32 height)
{
	const void *best = nullptr;
	u32 best_error = ~0u;
	const auto *entry = static_cast<const u8 *>(array);
	for (size_t i = 0; i < array_size; i++, entry += entry_size) {
		const auto *w = reinterpret_cast<const u32 *>(entry + width_offset);
		const auto *h = reinterpret_cast<const u32 *>(entry + height_offset);
		u32 error = (u32)std::abs((s32)*w - width) + (u32)std::abs((s32)*h - height);
		// Only a strictly larger error is skipped, so on a tie the later entry replaces the
		// earlier one.
		if (error > best_error)
			continue;
		best_error = error;
		best = entry;
		// An exact match cannot be beaten, so the scan ends early.
		if (!error)
			break;
	}
	return best;
}
