// sysfs as other kernel areas build it: directories for devices, buses and
// classes, attribute files backed by callbacks, links between them.
#pragma once

#include <linux/sysfs.h>
#include <linux/types.h>

#include <functional>
#include <string>
#include <string_view>

struct kobject;
struct device;

namespace vesk::sysfs {

// show() fills a zeroed PAGE_SIZE buffer and returns the length or -errno;
// store() gets the written bytes, NUL-terminated, and returns the bytes
// taken or -errno (the write then fails with it).
using ShowFn = std::function<ssize_t(char *buf)>;
using StoreFn = std::function<ssize_t(const char *buf, size_t count)>;

// "/sys" itself.
kernfs_node *root();
// Looks up a directory by absolute path; null when missing.
kernfs_node *find(std::string_view path);
kernfs_node *find(kernfs_node *dir, std::string_view name);
// Every missing directory of an absolute path under /sys is created.
kernfs_node *mkdir_p(std::string_view path);
// A new directory; ERR_PTR(-EEXIST) when the name is taken.
kernfs_node *create_dir(kernfs_node *parent, std::string_view name);
// Removes a directory or file with everything below it.
void remove(kernfs_node *kn);
// The kernel's warning for a name taken already, reported as a fault of the caller.
void warn_duplicate(const std::string &path);
int add_file(kernfs_node *dir, std::string_view name, umode_t mode, ShowFn show, StoreFn store);
void remove_file(kernfs_node *dir, std::string_view name);
// A symbolic link that reads back as the relative path to target.
int add_link(kernfs_node *dir, std::string_view name, kernfs_node *target);
void remove_link(kernfs_node *dir, std::string_view name);
// Makes poll() on the file report a change (sysfs_notify).
void notify(kernfs_node *file);
// The attribute files of a group below dir (a subdirectory for a named
// group); is_visible() gets kobj. Show and store go through the ops.
int create_group(kernfs_node *dir, struct kobject *kobj, const struct attribute_group *grp,
		 const struct sysfs_ops *ops);
void remove_group(kernfs_node *dir, const struct attribute_group *grp);
std::string path(kernfs_node *kn);
// /sys/class/CLS/NAME, a link to a registered device's directory (the
// stand-in has no struct class: the link is all a class shows).
int class_add_device(std::string_view cls, struct device *dev);
void class_remove_device(std::string_view cls, struct device *dev);

} // namespace vesk::sysfs
