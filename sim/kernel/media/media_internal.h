// Shared between the media controller's and V4L2's parts of the stand-in.
#pragma once

#include <linux/types.h>

#include <string>

struct device;
struct kernfs_node;
struct v4l2_fh;
struct v4l2_ctrl_handler;

namespace vesk::media {

// A class directory entry: /sys/class/CLASS/NAME pointing at the device's
// own directory, with a "dev" file and, when given, a "name" file.
void class_link_add(const char *cls, struct device *dev, dev_t devt, const std::string &name_attr);
void class_link_del(const char *cls, struct device *dev);

// The process's next free minor in a dynamic range; -ENFILE when full.
int alloc_minor(std::string_view what, int max);
void free_minor(std::string_view what, int minor);

// The control ioctls on a handler (QUERYCTRL, QUERYMENU, G/S_CTRL, the
// extended ones); -ENOIOCTLCMD for any other command, -ENOTTY without a handler.
long ctrl_ioctl(struct v4l2_fh *fh, struct v4l2_ctrl_handler *hdl, unsigned int cmd, void *arg);

} // namespace vesk::media
