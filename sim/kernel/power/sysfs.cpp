// /sys/power and the PM core's view of devices coming and going.
#include <linux/device.h>

#include "base/base.h"
#include "core/boot_hooks.h"
#include "fs/sysfs.h"
#include "mm/dma_masks.h"
#include "power.h"

#include <cstring>

namespace vesk::pm {
namespace {

// A nonzero err is returned unchanged. Otherwise the text is copied without a terminator and its
// length is the result.
ssize_t emit(char *buf, int err, const std::string &text)
{
	if (err)
		return err;
	memcpy(buf, text.data(), text.size());
	return (ssize_t)text.size();
}

// A store that succeeds reports the whole write as consumed. A failing one returns the negative
// error from fn.
sysfs::StoreFn storing(int (*fn)(const std::string &))
{
	return [fn](const char *buf, size_t count) -> ssize_t {
		int err = fn(std::string(buf, count));
		return err ? err : (ssize_t)count;
	};
}

// Creates the /sys/power files and hooks the PM core into device removal and driver release.
BootHook power_files(31, [] {
	kernfs_node *dir = sysfs::mkdir_p("/sys/power");
	sysfs::add_file(dir, "state", 0644, [](char *buf) { return emit(buf, 0, state_show()); },
			storing(state_store));
	sysfs::add_file(dir, "mem_sleep", 0644,
			[](char *buf) { return emit(buf, 0, mem_sleep_show()); }, storing(mem_sleep_store));
	sysfs::add_file(
		dir, "wakeup_count", 0644,
		[](char *buf) {
			std::string text;
			int err = wakeup_count_show(text);
			return emit(buf, err, text);
		},
		storing(wakeup_count_store));
	sysfs::add_file(dir, "pm_wakeup_irq", 0444,
			[](char *buf) {
				std::string text;
				int err = pm_wakeup_irq_show(text);
				return emit(buf, err, text);
			},
			nullptr);

	// On removal the device loses its wakeup source and its DMA record.
	base::Hooks &h = base::hooks();
	h.device_removed.push_back([](struct device *dev) {
		device_pm_remove(dev);
		dma_forget_device(dev);
	});
	h.driver_released.push_back(device_pm_check_unbound);
});

} // namespace
} // namespace vesk::pm
