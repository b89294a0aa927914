// The wiphy: its device "phy%d" (class ieee80211) under the hardware, its
// wake-on-WLAN configuration, and its own sleep callbacks. Being a child of
// the hardware's device, it suspends before it and resumes after it.
#include <net/cfg80211.h>

#include <linux/pm.h>
#include <linux/slab.h>

#include "core.h"
#include "core/kernel.h"
#include "fs/sysfs.h"

#include <cstring>

namespace vesk::cfg80211 {

namespace {

// There is one per kernel. next_index numbers the phy names, and reports collects every wake-up
// reported, in order.
struct Cfg80211Area : Area {
	int next_index = 0;
	std::vector<WakeReport> reports;
};

Cfg80211Area &area()
{
	return Kernel::get().area<Cfg80211Area>();
}

struct wiphy *dev_to_wiphy(struct device *dev)
{
	return container_of(dev, struct wiphy, dev);
}

// Returns 0 when the wiphy is unregistered or the driver has no suspend op. The driver receives
// the current wowlan_config, which is null when none is set.
int wiphy_suspend(struct device *dev)
{
	struct wiphy *wiphy = dev_to_wiphy(dev);

	if (!wiphy->registered || !wiphy->ops->suspend)
		return 0;
	return wiphy->ops->suspend(wiphy, wiphy->wowlan_config);
}

int wiphy_resume(struct device *dev)
{
	struct wiphy *wiphy = dev_to_wiphy(dev);

	if (!wiphy->registered || !wiphy->ops->resume)
		return 0;
	return wiphy->ops->resume(wiphy);
}

const struct dev_pm_ops wiphy_pm_ops = {
	.suspend = wiphy_suspend,
	.resume = wiphy_resume,
};

// Runs when the last device reference is dropped. One kfree releases the wiphy and its private
// area, because both share one allocation.
void wiphy_dev_release(struct device *dev)
{
	struct wiphy *wiphy = dev_to_wiphy(dev);

	kfree(wiphy->wowlan_config);
	kfree(wiphy);
}

const struct device_type wiphy_type = {
	.name = "wiphy",
	.release = wiphy_dev_release,
	.pm = &wiphy_pm_ops,
};

kernfs_node *class_dir()
{
	return sysfs::mkdir_p("/sys/class/ieee80211");
}

} // namespace

const std::vector<WakeReport> &wake_reports()
{
	return area().reports;
}

} // namespace vesk::cfg80211

using namespace vesk::cfg80211;

// The driver's private area of sizeof_priv bytes follows the struct in the same zeroed allocation.
// Each call takes the next index, even when the wiphy is never registered, so the names run phy0,
// phy1 and so on.
struct wiphy *wiphy_new(const struct cfg80211_ops *ops, int sizeof_priv)
{
	if (!ops || sizeof_priv < 0)
		return nullptr;
	auto *wiphy = static_cast<struct wiphy *>(kzalloc(sizeof(struct wiphy) + (size_t)sizeof_priv, GFP_KERNEL));
	if (!wiphy)
		return nullptr;
	wiphy->ops = ops;
	device_initialize(&wiphy->dev);
	wiphy->dev.type = &wiphy_type;
	dev_set_name(&wiphy->dev, "phy%d", area().next_index++);
	return wiphy;
}

// A second registration returns -EBUSY. The class link is made only when device_add produced a
// sysfs node.
int wiphy_register(struct wiphy *wiphy)
{
	if (wiphy->registered)
		return -EBUSY;
	int ret = device_add(&wiphy->dev);
	if (ret)
		return ret;
	if (wiphy->dev.kobj.sd)
		vesk::sysfs::add_link(class_dir(), dev_name(&wiphy->dev), wiphy->dev.kobj.sd);
	wiphy->registered = true;
	return 0;
}

void wiphy_unregister(struct wiphy *wiphy)
{
	if (!wiphy->registered)
		return;
	// Clearing the flag first makes the suspend and resume callbacks return 0 from this point on.
	wiphy->registered = false;
	if (kernfs_node *dir = vesk::sysfs::find("/sys/class/ieee80211"))
		vesk::sysfs::remove_link(dir, dev_name(&wiphy->dev));
	device_del(&wiphy->dev);
}

// Only drops a reference. The memory goes in wiphy_dev_release once no reference is left.
void wiphy_free(struct wiphy *wiphy)
{
	if (wiphy)
		put_device(&wiphy->dev);
}

// The wakeup is copied by value, and a null wakeup is stored as no value, which means the wake was
// not caused by wake-on-WLAN.
void cfg80211_report_wowlan_wakeup(struct wireless_dev *wdev, struct cfg80211_wowlan_wakeup *wakeup, gfp_t)
{
	WakeReport r{wiphy_name(wdev->wiphy), std::nullopt};
	if (wakeup)
		r.wakeup = *wakeup;
	area().reports.push_back(r);
}

// A null wow clears the configuration. Otherwise each requested trigger must be among the
// supported flags and the pattern count within the supported limit. The old configuration is freed
// only after the copy succeeds, so it survives -ENOMEM.
int nl80211_set_wowlan(struct wiphy *wiphy, const struct cfg80211_wowlan *wow)
{
	const struct wiphy_wowlan_support *wowlan = wiphy->wowlan;

	if (!wow) {
		kfree(wiphy->wowlan_config);
		wiphy->wowlan_config = nullptr;
		return 0;
	}
	if (!wowlan)
		return -EOPNOTSUPP;
	if ((wow->any && !(wowlan->flags & WIPHY_WOWLAN_ANY)) ||
	    (wow->magic_pkt && !(wowlan->flags & WIPHY_WOWLAN_MAGIC_PKT)) ||
	    (wow->disconnect && !(wowlan->flags & WIPHY_WOWLAN_DISCONNECT)) || wow->n_patterns > wowlan->n_patterns)
		return -EINVAL;
	auto *copy = static_cast<struct cfg80211_wowlan *>(kmemdup(wow, sizeof(*wow), GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	kfree(wiphy->wowlan_config);
	wiphy->wowlan_config = copy;
	return 0;
}

const struct cfg80211_wowlan *nl80211_get_wowlan(struct wiphy *wiphy)
{
	return wiphy->wowlan_config;
}
