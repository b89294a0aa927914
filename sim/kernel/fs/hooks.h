// Connections to kernel areas that are built elsewhere: each is set by the
// area that owns the thing and left empty until then.
#pragma once

#include <linux/types.h>

#include <functional>
#include <string>

struct module;
struct device;
struct miscdevice;

namespace vesk::fs {

struct Hooks {
	// Pins the module whose file_operations an open file uses (fops->owner).
	std::function<bool(struct module *)> module_get;
	std::function<void(struct module *)> module_put;
	// The device model: the misc class device (this_device, with misc->groups
	// under /sys/class/misc/NAME) at misc_register and misc_deregister.
	std::function<int(struct miscdevice *)> misc_device_add;
	std::function<void(struct miscdevice *)> misc_device_del;
	// dev_printk(): level is the KERN_* prefix; text ends in a newline.
	std::function<void(const struct device *, const char *level, const std::string &text)> dev_printk;
	// Physical memory (RAM, DMA buffers) as host memory, for remap_pfn_range().
	std::function<void *(phys_addr_t, size_t)> phys_to_host;
};

Hooks &hooks();

// Logs through dev_printk when the device model is connected, else with
// the bare text.
void dev_log(const struct device *dev, const char *level, const std::string &text);

} // namespace vesk::fs
