/*
 * Holds the single Hooks table and sends device log lines through its dev_printk when one is set.
 */
#include "hooks.h"

#include <linux/printk.h>

namespace vesk::fs {

Hooks &hooks()
{
	static Hooks h;
	return h;
}

void dev_log(const struct device *dev, const char *level, const std::string &text)
{
	if (dev && hooks().dev_printk) {
		hooks().dev_printk(dev, level, text);
		return;
	}
	std::string fmt = std::string(level) + "%s";
	printk(fmt.c_str(), text.c_str());
}

} // namespace vesk::fs
