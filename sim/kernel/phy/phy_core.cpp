// Generic PHYs: providers register on their device-tree node, consumers find
// them through "phys" and "phy-names"; init and power are counted so that
// shared PHYs are set up once.
#include <linux/device.h>
#include <linux/of.h>
#include <linux/phy/phy.h>
#include <linux/slab.h>

#include "core/kernel.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <vector>

namespace {

// Every provider and PHY currently registered, and the destructor frees whatever devres didn't.
struct PhyArea : vesk::Area {
	// Built-in providers stay bound until the machine goes.
	~PhyArea() override
	{
		for (auto *p : providers)
			kfree(p);
		for (auto *p : phys)
			kfree(p);
	}
	std::vector<struct phy_provider *> providers;
	std::vector<struct phy *> phys;
};

PhyArea &area()
{
	return vesk::Kernel::get().area<PhyArea>();
}

void devm_phy_release(void *data)
{
	phy_destroy(static_cast<struct phy *>(data));
}

void devm_provider_release(void *data)
{
	auto *p = static_cast<struct phy_provider *>(data);
	// Once removed, phy_get defers for this node again.
	std::erase(area().providers, p);
	kfree(p);
}

// Consumer record, so devres can pass phy_put both the device and the PHY.
struct phy_put_data {
	struct device *dev;
	struct phy *phy;
};

void devm_phy_consumer_release(void *data)
{
	auto *d = static_cast<phy_put_data *>(data);
	phy_put(d->dev, d->phy);
	kfree(d);
}

} // namespace

int phy_init(struct phy *phy)
{
	int ret = 0;

	if (!phy)
		return 0;
	// An injected fault fails init before any count changes.
	if (vesk::fault::inject(vesk::fault::Resource::PhyPowerOn))
		return -EIO;
	mutex_lock(&phy->mutex);
	// Only the first successful init calls ops->init. The count rises only on success, so a failed
	// init can be retried. Example: consumer A runs ops->init and count becomes 1, then consumer B
	// only raises it to 2.
	if (phy->init_count == 0 && phy->ops->init)
		ret = phy->ops->init(phy);
	if (!ret)
		phy->init_count++;
	mutex_unlock(&phy->mutex);
	return ret;
}

int phy_exit(struct phy *phy)
{
	int ret = 0;

	if (!phy)
		return 0;
	mutex_lock(&phy->mutex);
	// An unbalanced exit warns and changes nothing.
	if (WARN_ON(phy->init_count <= 0)) {
		mutex_unlock(&phy->mutex);
		return -EINVAL;
	}
	// ops->exit runs only for the last user, and if it fails the count stays at 1.
	if (phy->init_count == 1 && phy->ops->exit)
		ret = phy->ops->exit(phy);
	if (!ret)
		phy->init_count--;
	mutex_unlock(&phy->mutex);
	return ret;
}

int phy_power_on(struct phy *phy)
{
	int ret = 0;

	if (!phy)
		return 0;
	if (vesk::fault::inject(vesk::fault::Resource::PhyPowerOn))
		return -EIO;
	mutex_lock(&phy->mutex);
	// Counted like init: ops->power_on runs for the first user only.
	if (phy->power_count == 0 && phy->ops->power_on)
		ret = phy->ops->power_on(phy);
	if (!ret)
		phy->power_count++;
	mutex_unlock(&phy->mutex);
	return ret;
}

int phy_power_off(struct phy *phy)
{
	int ret = 0;

	if (!phy)
		return 0;
	mutex_lock(&phy->mutex);
	if (WARN_ON(phy->power_count <= 0)) {
		mutex_unlock(&phy->mutex);
		return -EINVAL;
	}
	if (phy->power_count == 1 && phy->ops->power_off)
		ret = phy->ops->power_off(phy);
	if (!ret)
		phy->power_count--;
	mutex_unlock(&phy->mutex);
	return ret;
}

int phy_set_mode_ext(struct phy *phy, enum phy_mode mode, int submode)
{
	int ret = 0;

	if (!phy)
		return 0;
	mutex_lock(&phy->mutex);
	if (phy->ops->set_mode)
		ret = phy->ops->set_mode(phy, mode, submode);
	// The mode is recorded when set_mode succeeds or the PHY has no set_mode.
	if (!ret)
		phy->attrs.mode = mode;
	mutex_unlock(&phy->mutex);
	return ret;
}

int phy_configure(struct phy *phy, union phy_configure_opts *opts)
{
	int ret;

	// Unlike the other calls, a null PHY is an error here.
	if (!phy)
		return -EINVAL;
	if (!phy->ops->configure)
		return -EOPNOTSUPP;
	mutex_lock(&phy->mutex);
	ret = phy->ops->configure(phy, opts);
	mutex_unlock(&phy->mutex);
	return ret;
}

struct phy *phy_get(struct device *dev, const char *string)
{
	struct of_phandle_args args;
	int index = 0;

	if (!dev->of_node || vesk::fault::inject(vesk::fault::Resource::PhyGet))
		return (struct phy *)ERR_PTR(-ENODEV);
	if (string) {
		// A name picks its index in phy-names, and without a name the first "phys" entry is used.
		index = of_property_match_string(dev->of_node, "phy-names", string);
		if (index < 0)
			return (struct phy *)ERR_PTR(-ENODEV);
	}
	if (of_parse_phandle_with_args(dev->of_node, "phys", "#phy-cells", index, &args))
		return (struct phy *)ERR_PTR(-ENODEV);

	// If no provider has registered the node yet, -EPROBE_DEFER lets the consumer retry its probe
	// later. Only the first provider found for the node is asked.
	struct phy *phy = (struct phy *)ERR_PTR(-EPROBE_DEFER);
	for (struct phy_provider *p : area().providers) {
		if (p->of_node != args.np)
			continue;
		phy = p->of_xlate(p->dev, &args);
		break;
	}
	of_node_put(args.np);
	// Holds the provider device until phy_put.
	if (!IS_ERR(phy))
		get_device(phy->dev.parent);
	return phy;
}

void phy_put(struct device *, struct phy *phy)
{
	if (IS_ERR_OR_NULL(phy))
		return;
	put_device(phy->dev.parent);
}

struct phy *devm_phy_get(struct device *dev, const char *string)
{
	auto *d = static_cast<phy_put_data *>(kzalloc(sizeof(phy_put_data), GFP_KERNEL));
	if (!d)
		return (struct phy *)ERR_PTR(-ENOMEM);
	struct phy *phy = phy_get(dev, string);
	if (IS_ERR(phy)) {
		kfree(d);
		return phy;
	}
	d->dev = dev;
	d->phy = phy;
	int ret = devm_add_action_or_reset(dev, devm_phy_consumer_release, d);
	return ret ? (struct phy *)ERR_PTR(ret) : phy;
}

struct phy *devm_phy_optional_get(struct device *dev, const char *string)
{
	struct phy *phy = devm_phy_get(dev, string);
	// Only -ENODEV, a missing entry, turns into null, which every call above treats as a no-op.
	// Deferral and other errors are passed on.
	return PTR_ERR(phy) == -ENODEV ? nullptr : phy;
}

struct phy *phy_create(struct device *dev, struct device_node *node, const struct phy_ops *ops)
{
	auto *phy = static_cast<struct phy *>(kzalloc(sizeof(struct phy), GFP_KERNEL));
	if (!phy)
		return (struct phy *)ERR_PTR(-ENOMEM);
	mutex_init(&phy->mutex);
	phy->ops = ops;
	phy->dev.parent = dev;
	// Without its own node, a PHY takes its provider device's node.
	phy->of_node = node ? node : dev->of_node;
	area().phys.push_back(phy);
	return phy;
}

struct phy *devm_phy_create(struct device *dev, struct device_node *node, const struct phy_ops *ops)
{
	struct phy *phy = phy_create(dev, node, ops);
	if (IS_ERR(phy))
		return phy;
	int ret = devm_add_action_or_reset(dev, devm_phy_release, phy);
	return ret ? (struct phy *)ERR_PTR(ret) : phy;
}

void phy_destroy(struct phy *phy)
{
	if (IS_ERR_OR_NULL(phy))
		return;
	/* a consumer that still holds it powered is the consumer's bug */
	WARN_ON(phy->power_count || phy->init_count);
	std::erase(area().phys, phy);
	kfree(phy);
}

// Ignores the phandle arguments and returns the first PHY created on that node.
struct phy *of_phy_simple_xlate(struct device *, const struct of_phandle_args *args)
{
	for (struct phy *phy : area().phys)
		if (phy->of_node == args->np)
			return phy;
	return (struct phy *)ERR_PTR(-ENODEV);
}

struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct device_node *children,
						     struct module *,
						     struct phy *(*of_xlate)(struct device *dev,
									     const struct of_phandle_args *args))
{
	auto *p = static_cast<struct phy_provider *>(kzalloc(sizeof(struct phy_provider), GFP_KERNEL));
	if (!p)
		return (struct phy_provider *)ERR_PTR(-ENOMEM);
	p->dev = dev;
	// A provider may serve a child node instead of its device's own.
	p->of_node = children ? children : dev->of_node;
	p->of_xlate = of_xlate;
	area().providers.push_back(p);
	int ret = devm_add_action_or_reset(dev, devm_provider_release, p);
	return ret ? (struct phy_provider *)ERR_PTR(ret) : p;
}
