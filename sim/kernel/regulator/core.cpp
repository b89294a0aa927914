// The regulator framework: providers registered by their drivers with
// constraints from their device-tree nodes, consumers by "<id>-supply"
// (the dummy regulator when a board describes none), shared enable counts,
// voltages by selector with ramp delays, and an enable GPIO per regulator.
// Each regulator is a device "regulator.N" under its chip's, listed in
// /sys/class/regulator (N counts registrations; the dummy is 0).
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/gpio/consumer.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/regmap.h>
#include <linux/regulator/consumer.h>
#include <linux/regulator/driver.h>
#include <linux/regulator/of_regulator.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>

#include "core/kernel.h"
#include "fs/sysfs.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// Keeps every registered regulator and every consumer handle in lists owned by the kernel's
// RegulatorArea, so looking one up by device-tree node, sysfs device or provider is a scan of
// those lists. A provider enters through regulator_register, which builds its constraints, applies
// them and then adds its "regulator.N" device. A consumer gets a handle from get, which follows
// "<id>-supply" to a registered provider or falls back to the dummy created on first need. Enables
// are counted per regulator in use_count and per handle in enable_count, and the hardware is
// switched only when the regulator's count leaves or reaches zero. A voltage request is clamped to
// the constraints, narrowed by every other handle's last range, then mapped to a selector and
// written, with a ramp delay afterwards.
struct regulator_dev {
	const struct regulator_desc *desc;
	struct device *parent;
	struct device dev; /* the regulator's own device: its drvdata is the driver's data */
	struct device_node *of_node;
	struct regmap *regmap;
	// When set, this line replaces the ops' enable and disable, and regulator_unregister puts it.
	struct gpio_desc *ena_gpiod;
	// The cached line level that rdev_is_enabled returns instead of reading the line; it is read
	// once at registration and updated after each successful set.
	bool ena_gpio_state;
	// Copied by value from the init data, so the init data's own lifetime does not matter
	// afterwards.
	struct regulation_constraints constraints;
	std::string name;
	// The sum of the handles' enable counts, plus one held for good when apply_constraints finds
	// always_on.
	unsigned int use_count;
	bool dummy;
	// ktime of the last successful disable; 0 means never off, so the first enable skips
	// off_on_delay.
	u64 last_off_ns;
	bool in_class; /* its device is registered */
};

/* One per consumer: its own enable count is checked when it is put. */
struct regulator {
	// It can be repointed at the dummy when its provider unregisters while this handle is still
	// held.
	struct regulator_dev *rdev;
	struct device *dev;
	std::string supply;
	// Counts only this handle's enables, so regulator_disable refuses a handle that holds none
	// even while others keep the regulator on.
	unsigned int enable_count;
	// Other handles' ranges on the same regulator are intersected with each new request.
	int min_uV, max_uV; /* its last request; 0: none */
};

namespace {

// Owns all of the framework's memory: erasing an entry from one of these vectors frees the object.
struct RegulatorArea : vesk::Area {
	std::vector<std::unique_ptr<regulator_dev>> rdevs;
	std::vector<std::unique_ptr<regulator>> handles;
	// Kept here so the pointers returned by of_get_regulator_init_data stay valid while the area
	// lives.
	std::vector<std::unique_ptr<regulator_init_data>> init_data;
	regulator_dev *dummy = nullptr;
	unsigned long next_index = 1; /* 0 is the dummy's */
};

RegulatorArea &area()
{
	return vesk::Kernel::get().area<RegulatorArea>();
}

// Lets error codes travel back from functions that return regulator or regulator_dev pointers.
template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

const char *rdev_name(const regulator_dev *rdev)
{
	return rdev->name.c_str();
}

void warn(const std::string &text)
{
	printk(KERN_WARNING "%s\n", text.c_str());
	// Also goes to the kernel's bug report under "regulator", besides the log.
	vesk::report_bug("regulator", text);
}

// The kernel's delay helper: short waits busy, longer ones sleep.
void delay_us(unsigned int us)
{
	if (!us)
		return;
	// For example, 5 us busy-waits, 500 us sleeps for 500 to 600 us, and 25000 us becomes
	// msleep(25).
	if (us < 10)
		udelay(us);
	else if (us < 20000)
		usleep_range(us, us + 100);
	else
		msleep(DIV_ROUND_UP(us, 1000));
}

regulator_dev *rdev_of_dev(struct device *dev)
{
	// Matches the embedded device by its address; a device that is not in the list gives nullptr.
	for (auto &r : area().rdevs)
		if (&r->dev == dev)
			return r.get();
	return nullptr;
}

// Declared ahead because the sysfs show functions below use them before they are defined.
int rdev_is_enabled(regulator_dev *rdev);
int rdev_get_voltage(regulator_dev *rdev);

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", rdev_of_dev(dev)->name.c_str());
}

ssize_t state_show(struct device *dev, struct device_attribute *, char *buf)
{
	regulator_dev *rdev = rdev_of_dev(dev);
	// The dummy always reads as enabled; a negative answer from is_enabled shows as "unknown".
	int on = rdev->dummy ? 1 : rdev_is_enabled(rdev);
	return sysfs_emit(buf, "%s\n", on > 0 ? "enabled" : on == 0 ? "disabled" : "unknown");
}

ssize_t microvolts_show(struct device *dev, struct device_attribute *, char *buf)
{
	int uV = rdev_get_voltage(rdev_of_dev(dev));
	// A failed read returns the negative error itself to the sysfs reader.
	return uV < 0 ? uV : sysfs_emit(buf, "%d\n", uV);
}

ssize_t num_users_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", rdev_of_dev(dev)->use_count);
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", rdev_of_dev(dev)->desc->type == REGULATOR_CURRENT ? "current" : "voltage");
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(state);
DEVICE_ATTR_RO(microvolts);
DEVICE_ATTR_RO(num_users);
DEVICE_ATTR_RO(type);

struct attribute *regulator_dev_attrs[] = {
	&dev_attr_name.attr,	  &dev_attr_state.attr, &dev_attr_microvolts.attr,
	&dev_attr_num_users.attr, &dev_attr_type.attr,	nullptr,
};

umode_t regulator_attr_visible(struct kobject *kobj, struct attribute *attr, int)
{
	// A device that is not in the list gets every attribute hidden.
	regulator_dev *rdev = rdev_of_dev(container_of(kobj, struct device, kobj));
	if (!rdev)
		return 0;
	/* Only what the regulator can tell is offered. */
	if (attr == &dev_attr_microvolts.attr) {
		const struct regulator_ops *ops = rdev->desc->ops;
		// These are the same fallbacks rdev_get_voltage tries, so the file appears only when a
		// read has some way to answer.
		if (!ops->get_voltage_sel && !ops->get_voltage && !rdev->desc->fixed_uV &&
		    !(rdev->desc->n_voltages == 1 && ops->list_voltage))
			return 0;
	}
	return attr->mode;
}

const struct attribute_group regulator_dev_group = {
	.is_visible = regulator_attr_visible,
	.attrs = regulator_dev_attrs,
};

const struct attribute_group *regulator_dev_groups[] = {&regulator_dev_group, nullptr};

/* The regulator's memory belongs to the framework's list, not to the device. */
void regulator_dev_release(struct device *) {}

const struct device_type regulator_dev_type = {
	.name = "regulator",
	.groups = regulator_dev_groups,
	.release = regulator_dev_release,
};

void class_add(regulator_dev *rdev, unsigned long index)
{
	// Example: index 3 gives the name "regulator.3".
	device_initialize(&rdev->dev);
	rdev->dev.type = &regulator_dev_type;
	dev_set_name(&rdev->dev, "regulator.%lu", index);
	// On failure in_class stays false, so class_del will skip this device.
	if (device_add(&rdev->dev))
		return;
	rdev->in_class = true;
	vesk::sysfs::class_add_device("regulator", &rdev->dev);
}

void class_del(regulator_dev *rdev)
{
	// Covers a regulator whose device was never added, such as one unregistered after
	// apply_constraints failed.
	if (!rdev->in_class)
		return;
	vesk::sysfs::class_remove_device("regulator", &rdev->dev);
	device_unregister(&rdev->dev);
	rdev->in_class = false;
}

regulator_dev *dummy_rdev()
{
	RegulatorArea &a = area();
	if (a.dummy)
		return a.dummy;
	// Every op pointer is null, so the dummy has no voltage and nothing to switch; rdev_do_enable
	// and rdev_do_disable return 0 at once for it.
	static const struct regulator_ops dummy_ops = {};
	static const struct regulator_desc dummy_desc = {.name = "regulator-dummy", .ops = &dummy_ops};
	auto r = std::make_unique<regulator_dev>();
	r->desc = &dummy_desc;
	r->name = "regulator-dummy";
	r->dummy = true;
	// Set without running apply_constraints, so the dummy's use_count gets no extra count.
	r->constraints.always_on = 1;
	a.dummy = r.get();
	a.rdevs.push_back(std::move(r));
	// Always index 0, whichever registration first needed it.
	class_add(a.dummy, 0);
	return a.dummy;
}

regulator_dev *rdev_by_node(const device_node *np)
{
	for (auto &r : area().rdevs)
		if (r->of_node && r->of_node == np)
			return r.get();
	return nullptr;
}

int list_voltage(regulator_dev *rdev, unsigned selector)
{
	const struct regulator_desc *d = rdev->desc;
	// A driver list_voltage is asked only for selectors below n_voltages.
	if (d->ops->list_voltage)
		return selector < d->n_voltages ? d->ops->list_voltage(rdev, selector) : -EINVAL;
	// A fixed regulator answers selector 0 only: with fixed_uV 3300000, selector 0 gives 3300000
	// and selector 1 gives -EINVAL.
	if (d->fixed_uV && d->n_voltages == 1 && selector == 0)
		return d->fixed_uV;
	return -EINVAL;
}

int rdev_get_voltage(regulator_dev *rdev)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	// The order of preference is selector read, direct read, fixed value, then the single listed
	// voltage.
	if (ops->get_voltage_sel) {
		int sel = ops->get_voltage_sel(rdev);
		// A selector error passes through unchanged.
		return sel < 0 ? sel : list_voltage(rdev, (unsigned)sel);
	}
	if (ops->get_voltage)
		return ops->get_voltage(rdev);
	if (rdev->desc->fixed_uV)
		return rdev->desc->fixed_uV;
	if (rdev->desc->n_voltages == 1 && ops->list_voltage)
		return ops->list_voltage(rdev, 0);
	return -EINVAL;
}

int rdev_is_enabled(regulator_dev *rdev)
{
	if (rdev->ena_gpiod)
		return rdev->ena_gpio_state;
	if (rdev->desc->ops->is_enabled)
		return rdev->desc->ops->is_enabled(rdev);
	/* Nothing to ask: on as far as anyone can tell. */
	return 1;
}

int rdev_do_enable(regulator_dev *rdev)
{
	if (rdev->dummy)
		return 0;
	/* A regulator switched off must stay off this long before it comes back. */
	if (rdev->desc->off_on_delay && rdev->last_off_ns) {
		// off_on_delay is in microseconds and last_off_ns in nanoseconds. Example: a delay of
		// 5000, off at 1000000000 ns and an enable at 1002000000 ns gives ready at 1005000000 and
		// a 3000 us wait.
		u64 ready = rdev->last_off_ns + (u64)rdev->desc->off_on_delay * 1000;
		u64 now = (u64)ktime_to_ns(ktime_get());
		if (now < ready)
			delay_us((unsigned int)DIV_ROUND_UP(ready - now, 1000));
	}
	int ret = 0;
	if (rdev->ena_gpiod) {
		ret = gpiod_set_value_cansleep(rdev->ena_gpiod, 1);
		// The cached state changes only when the line was set.
		if (!ret)
			rdev->ena_gpio_state = true;
	} else if (rdev->desc->ops->enable) {
		ret = rdev->desc->ops->enable(rdev);
	}
	if (ret)
		return ret;
	// Precedence: a constraints enable_time overrides the ops callback, which overrides the
	// descriptor; a negative callback result counts as no delay.
	unsigned int delay = rdev->desc->enable_time;
	if (rdev->desc->ops->enable_time)
		delay = (unsigned int)std::max(0, rdev->desc->ops->enable_time(rdev));
	if (rdev->constraints.enable_time)
		delay = rdev->constraints.enable_time;
	delay_us(delay);
	return 0;
}

int rdev_do_disable(regulator_dev *rdev)
{
	if (rdev->dummy)
		return 0;
	int ret = 0;
	if (rdev->ena_gpiod) {
		ret = gpiod_set_value_cansleep(rdev->ena_gpiod, 0);
		if (!ret)
			rdev->ena_gpio_state = false;
	} else if (rdev->desc->ops->disable) {
		ret = rdev->desc->ops->disable(rdev);
	}
	// Stamped even when there was no line and no disable op, so off_on_delay still applies to the
	// next enable.
	if (!ret)
		rdev->last_off_ns = (u64)ktime_to_ns(ktime_get());
	return ret;
}

int set_voltage(regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	if (ops->set_voltage) {
		// The selector the driver reports back is not used, and this path does no ramp delay.
		unsigned sel = 0;
		return ops->set_voltage(rdev, min_uV, max_uV, &sel);
	}
	if (!ops->set_voltage_sel)
		return -EINVAL;
	// Without map_voltage, the lowest listed voltage inside the range is chosen.
	int sel = ops->map_voltage ? ops->map_voltage(rdev, min_uV, max_uV)
				   : regulator_map_voltage_iterate(rdev, min_uV, max_uV);
	if (sel < 0)
		return sel;
	// Read before the write so that the ramp from the old level can be timed.
	int old_sel = ops->get_voltage_sel ? ops->get_voltage_sel(rdev) : -1;
	int ret = ops->set_voltage_sel(rdev, (unsigned)sel);
	if (ret)
		return ret;
	/* Settling: the ramp from the old level, while the output is on. */
	if (old_sel >= 0 && old_sel != sel && ops->set_voltage_time_sel && rdev_is_enabled(rdev) > 0) {
		int us = ops->set_voltage_time_sel(rdev, (unsigned)old_sel, (unsigned)sel);
		if (us > 0)
			delay_us((unsigned int)us);
	}
	return 0;
}

// What a regulator's constraints ask for at registration: a voltage inside
// its limits, and the output on when it is always on or was on at boot.
int apply_constraints(regulator_dev *rdev)
{
	struct regulation_constraints &c = rdev->constraints;
	// Only when both limits are set and the driver can change the voltage.
	if (c.min_uV && c.max_uV && (rdev->desc->ops->set_voltage || rdev->desc->ops->set_voltage_sel)) {
		int now = rdev_get_voltage(rdev);
		int target = now;
		// With equal limits and apply_uV the limit itself is the target; otherwise the current
		// level is only pulled inside the limits. Example: limits 1000000 to 1200000 and a reading
		// of 1300000 give a target of 1200000.
		if (c.apply_uV && c.min_uV == c.max_uV)
			target = c.min_uV;
		else if (now < c.min_uV)
			target = c.min_uV;
		else if (now > c.max_uV)
			target = c.max_uV;
		// An unreadable voltage also forces a write.
		if (now < 0 || target != now) {
			int ret = set_voltage(rdev, target, c.max_uV);
			if (ret) {
				printk(KERN_ERR "%s: failed to apply %duV constraint: %d\n", rdev_name(rdev), target,
				       ret);
				return ret;
			}
		}
	}
	if (c.always_on || c.boot_on) {
		if (rdev_is_enabled(rdev) <= 0) {
			int ret = rdev_do_enable(rdev);
			if (ret) {
				printk(KERN_ERR "%s: failed to enable: %d\n", rdev_name(rdev), ret);
				return ret;
			}
		}
		// The extra count keeps use_count above zero, so consumers' disables never reach the
		// switch-off. boot_on adds none: the first consumer's enable finds the output on and only
		// counts it.
		if (c.always_on)
			rdev->use_count++;
	}
	return 0;
}

struct device_node *find_of_node(struct device *dev, const struct regulator_desc *desc)
{
	if (!desc->of_match || !dev || !dev->of_node)
		return nullptr;
	// The search runs under the child named by regulators_node, or under the device's own node
	// when none is named.
	struct device_node *search = desc->regulators_node ? of_get_child_by_name(dev->of_node, desc->regulators_node)
							   : of_node_get(dev->of_node);
	if (!search)
		return nullptr;
	struct device_node *found = nullptr, *child;
	for_each_available_child_of_node(search, child) {
		const char *name = nullptr;
		// regulator-compatible, when present, is matched instead of the node name.
		if (of_property_read_string(child, "regulator-compatible", &name))
			name = child->name;
		if (!strcmp(name, desc->of_match)) {
			found = child;
			// Leaving the loop keeps the iterator's reference on found; regulator_unregister's
			// of_node_put drops it.
			break;
		}
	}
	of_node_put(search);
	return found;
}

regulator *new_handle(regulator_dev *rdev, struct device *dev, const char *id)
{
	auto r = std::make_unique<regulator>();
	r->rdev = rdev;
	r->dev = dev;
	// A null id is stored as an empty string.
	r->supply = id ? id : "";
	r->enable_count = 0;
	r->min_uV = r->max_uV = 0;
	regulator *raw = r.get();
	area().handles.push_back(std::move(r));
	return raw;
}

enum class GetKind { Normal, Optional };

regulator *get(struct device *dev, const char *id, GetKind kind)
{
	// Example: id "vdd" is looked up as the property "vdd-supply".
	if (!id)
		return err_ptr<regulator>(-EINVAL);
	might_sleep();
	// When the fault injector fires for this resource, the lookup fails with -ENODEV.
	if (vesk::fault::inject(vesk::fault::Resource::RegulatorGet))
		return err_ptr<regulator>(-ENODEV);
	std::string prop = std::string(id) + "-supply";
	// A device without a node never finds a supply, so it gets the dummy, or -ENODEV when
	// optional.
	struct device_node *np = dev ? dev->of_node : nullptr;
	struct device_node *supply = np ? of_parse_phandle(np, prop.c_str(), 0) : nullptr;
	if (supply) {
		regulator_dev *rdev = rdev_by_node(supply);
		of_node_put(supply);
		if (!rdev)
			return err_ptr<regulator>(-EPROBE_DEFER); /* its driver has not registered it yet */
		return new_handle(rdev, dev, id);
	}
	// The optional getter reports an absent supply instead of falling back to the dummy.
	if (kind == GetKind::Optional)
		return err_ptr<regulator>(-ENODEV);
	dev_warn(dev, "supply %s not found, using dummy regulator\n", id);
	return new_handle(dummy_rdev(), dev, id);
}

void devm_regulator_release(void *data)
{
	regulator_put(static_cast<struct regulator *>(data));
}

struct regulator *devm_get(struct device *dev, const char *id, GetKind kind)
{
	regulator *r = get(dev, id, kind);
	if (IS_ERR(r))
		return r;
	// On failure devm_add_action_or_reset runs the release, so the handle is already put when the
	// error is returned.
	int ret = devm_add_action_or_reset(dev, devm_regulator_release, r);
	return ret ? err_ptr<regulator>(ret) : r;
}

bool may_change_voltage(regulator_dev *rdev)
{
	return rdev->constraints.valid_ops_mask & REGULATOR_CHANGE_VOLTAGE;
}

} // namespace

// Builds constraints from the node's properties. Example: min and max both 1800000 set apply_uV
// and leave out REGULATOR_CHANGE_VOLTAGE; with both absent they are equal at 0, so neither is set.
// regulator-always-on leaves out REGULATOR_CHANGE_STATUS, so consumers cannot switch the output.
struct regulator_init_data *of_get_regulator_init_data(struct device *, struct device_node *node,
							const struct regulator_desc *)
{
	if (!node)
		return nullptr;
	auto init = std::make_unique<regulator_init_data>();
	struct regulation_constraints &c = init->constraints;
	// c.name points at the property's own storage in the node.
	of_property_read_string(node, "regulator-name", &c.name);
	u32 v;
	if (!of_property_read_u32(node, "regulator-min-microvolt", &v))
		c.min_uV = (int)v;
	if (!of_property_read_u32(node, "regulator-max-microvolt", &v))
		c.max_uV = (int)v;
	if (c.min_uV != c.max_uV)
		c.valid_ops_mask |= REGULATOR_CHANGE_VOLTAGE;
	if (c.min_uV && c.max_uV && c.min_uV == c.max_uV)
		c.apply_uV = 1;
	if (!of_property_read_u32(node, "regulator-ramp-delay", &v))
		c.ramp_delay = v;
	if (!of_property_read_u32(node, "regulator-enable-ramp-delay", &v))
		c.enable_time = v;
	c.always_on = of_property_read_bool(node, "regulator-always-on");
	c.boot_on = of_property_read_bool(node, "regulator-boot-on");
	if (!c.always_on)
		c.valid_ops_mask |= REGULATOR_CHANGE_STATUS;
	struct regulator_init_data *raw = init.get();
	area().init_data.push_back(std::move(init));
	return raw;
}

struct regulator_dev *regulator_register(struct device *dev, const struct regulator_desc *desc,
					 const struct regulator_config *config)
{
	if (!config)
		return err_ptr<regulator_dev>(-EINVAL);
	/* The enable line is the core's from here on, also when registering fails. */
	auto fail = [config](long err) {
		if (!IS_ERR_OR_NULL(config->ena_gpiod))
			gpiod_put(config->ena_gpiod);
		return err_ptr<regulator_dev>(err);
	};
	if (!desc || !desc->ops || !desc->name)
		return fail(-EINVAL);
	if (desc->type != REGULATOR_VOLTAGE && desc->type != REGULATOR_CURRENT)
		return fail(-EINVAL);
	/* Selector operations need a way to translate selectors. */
	if ((desc->ops->get_voltage_sel || desc->ops->set_voltage_sel) && !desc->ops->list_voltage &&
	    !desc->fixed_uV)
		return fail(-EINVAL);
	struct device *cdev = config->dev ? config->dev : dev;
	auto r = std::make_unique<regulator_dev>();
	r->desc = desc;
	r->parent = cdev;
	r->dev.parent = cdev;
	r->dev.driver_data = config->driver_data;
	/* Chips that share their parent's register map need not name it. */
	r->regmap = config->regmap ? config->regmap : dev_get_regmap(dev, nullptr);
	r->ena_gpiod = config->ena_gpiod;
	r->of_node = config->of_node ? config->of_node : find_of_node(cdev, desc);
	// find_of_node already returns a counted reference; a node passed in gets one here, so
	// unregister's single of_node_put balances either case.
	if (config->of_node)
		of_node_get(r->of_node);
	r->dev.of_node = r->of_node;
	const struct regulator_init_data *init = config->init_data;
	if (!init && r->of_node)
		init = of_get_regulator_init_data(cdev, r->of_node, desc);
	if (init)
		r->constraints = init->constraints;
	r->name = r->constraints.name ? r->constraints.name : desc->name;
	r->use_count = 0;
	r->dummy = false;
	r->last_off_ns = 0;
	if (r->ena_gpiod)
		r->ena_gpio_state = gpiod_get_value_cansleep(r->ena_gpiod) > 0;
	// A node can back only one regulator; a second registration gets -EBUSY.
	if (r->of_node && rdev_by_node(r->of_node)) {
		of_node_put(r->of_node);
		return fail(-EBUSY);
	}
	regulator_dev *raw = r.get();
	// Listed before apply_constraints so that on failure regulator_unregister finds it, puts its
	// line and node, and erases it.
	area().rdevs.push_back(std::move(r));
	int ret = apply_constraints(raw);
	if (ret) {
		regulator_unregister(raw);
		return err_ptr<regulator_dev>(ret);
	}
	// The index is taken only on success, so the numbering counts successful registrations.
	class_add(raw, area().next_index++);
	return raw;
}

// Any handles still held are repointed at the dummy with a warning. The line and the node
// reference are then dropped and the entry is erased, which frees rdev, so the pointer must not be
// used after this call.
void regulator_unregister(struct regulator_dev *rdev)
{
	if (IS_ERR_OR_NULL(rdev))
		return;
	RegulatorArea &a = area();
	for (auto &h : a.handles)
		if (h->rdev == rdev) {
			warn(std::string("regulator ") + rdev_name(rdev) + " unregistered while " +
			     (h->dev ? dev_name(h->dev) : "a consumer") + " still holds it");
			h->rdev = dummy_rdev();
		}
	if (rdev->ena_gpiod) {
		/* The enable line belongs to the regulator once registered. */
		gpiod_put(rdev->ena_gpiod);
	}
	class_del(rdev);
	of_node_put(rdev->of_node);
	a.rdevs.erase(std::remove_if(a.rdevs.begin(), a.rdevs.end(), [rdev](auto &r) { return r.get() == rdev; }),
		      a.rdevs.end());
}

static void devm_rdev_release(void *data)
{
	regulator_unregister(static_cast<struct regulator_dev *>(data));
}

struct regulator_dev *devm_regulator_register(struct device *dev, const struct regulator_desc *desc,
					      const struct regulator_config *config)
{
	struct regulator_dev *rdev = regulator_register(dev, desc, config);
	if (IS_ERR(rdev))
		return rdev;
	// As with handles, a failure here unregisters the regulator before returning the error.
	int ret = devm_add_action_or_reset(dev, devm_rdev_release, rdev);
	return ret ? err_ptr<regulator_dev>(ret) : rdev;
}

void *rdev_get_drvdata(struct regulator_dev *rdev)
{
	// This is config->driver_data as given at registration.
	return rdev->dev.driver_data;
}

int rdev_get_id(struct regulator_dev *rdev)
{
	return rdev->desc->id;
}

struct device *rdev_get_dev(struct regulator_dev *rdev)
{
	return &rdev->dev;
}

const struct regulator_desc *rdev_get_desc(struct regulator_dev *rdev)
{
	return rdev->desc;
}

struct regmap *rdev_get_regmap(struct regulator_dev *rdev)
{
	return rdev->regmap;
}

const char *rdev_get_name(struct regulator_dev *rdev)
{
	return rdev_name(rdev);
}

struct regulator *regulator_get(struct device *dev, const char *id)
{
	return get(dev, id, GetKind::Normal);
}

struct regulator *regulator_get_optional(struct device *dev, const char *id)
{
	return get(dev, id, GetKind::Optional);
}

struct regulator *devm_regulator_get(struct device *dev, const char *id)
{
	return devm_get(dev, id, GetKind::Normal);
}

struct regulator *devm_regulator_get_optional(struct device *dev, const char *id)
{
	return devm_get(dev, id, GetKind::Optional);
}

// A handle put while it still holds enables loses its counts from use_count without switching the
// hardware. The subtraction is clamped, so use_count cannot wrap below zero; the handle is then
// freed by the erase.
void regulator_put(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return;
	if (regulator->enable_count) {
		std::string text = std::string("regulator ") + rdev_name(regulator->rdev) + " put while its user holds " +
				   std::to_string(regulator->enable_count) + " enable" +
				   (regulator->enable_count == 1 ? "" : "s");
		if (regulator->dev)
			text = std::string(dev_name(regulator->dev)) + ": " + text;
		warn(text);
		/* What the kernel leaves on stays on; the counts go with the handle. */
		regulator->rdev->use_count -= std::min(regulator->rdev->use_count, regulator->enable_count);
	}
	auto &h = area().handles;
	h.erase(std::remove_if(h.begin(), h.end(), [regulator](auto &r) { return r.get() == regulator; }), h.end());
}

void devm_regulator_put(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return;
	// Runs regulator_put now and drops the devres entry; only meant for handles from
	// devm_regulator_get.
	devm_release_action(regulator->dev, devm_regulator_release, regulator);
}

int regulator_enable(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return -EINVAL;
	might_sleep();
	if (vesk::fault::inject(vesk::fault::Resource::RegulatorEnable))
		return -EIO;
	regulator_dev *rdev = regulator->rdev;
	// The hardware is touched only for the first enable; a regulator already on, as with boot_on,
	// is just counted.
	if (rdev->use_count == 0 && !rdev->dummy) {
		if (rdev_is_enabled(rdev) <= 0) {
			// A missing REGULATOR_CHANGE_STATUS matters only when the output is actually off.
			if (!(rdev->constraints.valid_ops_mask & REGULATOR_CHANGE_STATUS))
				return -EPERM;
			int ret = rdev_do_enable(rdev);
			if (ret) {
				printk(KERN_ERR "%s: failed to enable: %d\n", rdev_name(rdev), ret);
				return ret;
			}
		}
	}
	// The counts rise only after a successful switch-on.
	rdev->use_count++;
	regulator->enable_count++;
	return 0;
}

int regulator_disable(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return -EINVAL;
	might_sleep();
	regulator_dev *rdev = regulator->rdev;
	// Checking both counts stops a handle from dropping enables that belong to another.
	if (!regulator->enable_count || !rdev->use_count) {
		warn(std::string("unbalanced disables for ") + rdev_name(rdev));
		return -EIO;
	}
	// Only the last user switches the output off, and never for always_on or without
	// REGULATOR_CHANGE_STATUS; otherwise only the counts go down.
	if (rdev->use_count == 1 && !rdev->constraints.always_on &&
	    (rdev->constraints.valid_ops_mask & REGULATOR_CHANGE_STATUS)) {
		int ret = rdev_do_disable(rdev);
		if (ret) {
			printk(KERN_ERR "%s: failed to disable: %d\n", rdev_name(rdev), ret);
			// The counts stay as they were, so the caller still holds its enable and can retry.
			return ret;
		}
	}
	rdev->use_count--;
	regulator->enable_count--;
	return 0;
}

int regulator_is_enabled(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return -EINVAL;
	if (regulator->rdev->dummy)
		return 1;
	return rdev_is_enabled(regulator->rdev);
}

int regulator_set_voltage(struct regulator *regulator, int min_uV, int max_uV)
{
	if (IS_ERR_OR_NULL(regulator) || min_uV > max_uV)
		return -EINVAL;
	might_sleep();
	regulator_dev *rdev = regulator->rdev;
	// A fixed output accepts any range that contains its present level and records the range.
	if (!may_change_voltage(rdev)) {
		/* A fixed output is fine when it already lies in the range. */
		int now = rdev_get_voltage(rdev);
		if (now >= 0 && min_uV <= now && now <= max_uV) {
			regulator->min_uV = min_uV;
			regulator->max_uV = max_uV;
			return 0;
		}
		// The dummy answers -EINVAL and a real fixed regulator -EPERM.
		return rdev->dummy ? -EINVAL : -EPERM;
	}
	const struct regulation_constraints &c = rdev->constraints;
	// Example: constraints 900000 to 1300000 turn a request for 800000 to 1400000 into 900000 to
	// 1300000.
	if (c.max_uV && max_uV > c.max_uV)
		max_uV = c.max_uV;
	if (c.min_uV && min_uV < c.min_uV)
		min_uV = c.min_uV;
	if (min_uV > max_uV) {
		printk(KERN_ERR "%s: unsupportable voltage range: %d-%duV\n", rdev_name(rdev), min_uV, max_uV);
		return -EINVAL;
	}
	/* Every consumer's range must hold: the output is the lowest that suits all. */
	for (auto &h : area().handles) {
		// Handles with no recorded range (max_uV 0) do not limit the request.
		if (h->rdev != rdev || h.get() == regulator || !h->max_uV)
			continue;
		// Continuing the example, another handle holding 1000000 to 1200000 narrows the request to
		// 1000000 to 1200000.
		min_uV = std::max(min_uV, h->min_uV);
		max_uV = std::min(max_uV, h->max_uV);
	}
	if (min_uV > max_uV)
		return -EINVAL;
	int ret = set_voltage(rdev, min_uV, max_uV);
	if (ret)
		return ret;
	// The stored range is the narrowed one, not the caller's original.
	regulator->min_uV = min_uV;
	regulator->max_uV = max_uV;
	return 0;
}

int regulator_get_voltage(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return -EINVAL;
	return rdev_get_voltage(regulator->rdev);
}

int regulator_count_voltages(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return -EINVAL;
	const struct regulator_desc *d = regulator->rdev->desc;
	// With n_voltages 0, a driver that has list_voltage gets -EINVAL and one without it gets 0.
	return d->n_voltages ? (int)d->n_voltages : (d->ops->list_voltage ? -EINVAL : 0);
}

int regulator_list_voltage(struct regulator *regulator, unsigned selector)
{
	if (IS_ERR_OR_NULL(regulator))
		return -EINVAL;
	return list_voltage(regulator->rdev, selector);
}

int regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_data *consumers)
{
	// Clearing every entry first means a caller that frees the array after a failure puts only
	// null handles.
	for (int i = 0; i < num_consumers; i++)
		consumers[i].consumer = nullptr;
	for (int i = 0; i < num_consumers; i++) {
		struct regulator *r = regulator_get(dev, consumers[i].supply);
		if (IS_ERR(r)) {
			int ret = (int)PTR_ERR(r);
			dev_err_probe(dev, ret, "Failed to get supply '%s'\n", consumers[i].supply);
			// Handles already taken are put in reverse order before the error returns.
			while (--i >= 0) {
				regulator_put(consumers[i].consumer);
				consumers[i].consumer = nullptr;
			}
			return ret;
		}
		consumers[i].consumer = r;
	}
	return 0;
}

namespace {
// Carries the count and the caller's array to the devres release, so the array must outlive the
// device binding.
struct BulkRes {
	int num;
	struct regulator_bulk_data *consumers;
};

void devm_bulk_release(void *data)
{
	auto *b = static_cast<BulkRes *>(data);
	regulator_bulk_free(b->num, b->consumers);
	kfree(b);
}
} // namespace

int devm_regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_data *consumers)
{
	// Allocated before any supply is taken, so running out of memory leaves nothing to undo.
	auto *b = static_cast<BulkRes *>(kzalloc(sizeof(BulkRes), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	int ret = regulator_bulk_get(dev, num_consumers, consumers);
	if (ret) {
		kfree(b);
		return ret;
	}
	b->num = num_consumers;
	b->consumers = consumers;
	// A failure here frees the handles and b through devm_bulk_release.
	return devm_add_action_or_reset(dev, devm_bulk_release, b);
}

int regulator_bulk_enable(int num_consumers, struct regulator_bulk_data *consumers)
{
	for (int i = 0; i < num_consumers; i++) {
		int ret = regulator_enable(consumers[i].consumer);
		// ret is written for each entry tried; entries after the one that failed are left
		// untouched.
		consumers[i].ret = ret;
		if (ret) {
			printk(KERN_ERR "Failed to enable %s: %d\n", consumers[i].supply, ret);
			while (--i >= 0)
				regulator_disable(consumers[i].consumer);
			return ret;
		}
	}
	return 0;
}

int regulator_bulk_disable(int num_consumers, struct regulator_bulk_data *consumers)
{
	// Disables in the reverse of the enable order.
	for (int i = num_consumers - 1; i >= 0; i--) {
		int ret = regulator_disable(consumers[i].consumer);
		if (ret) {
			printk(KERN_ERR "Failed to disable %s: %d\n", consumers[i].supply, ret);
			/* Back to where the caller was: all of them on. */
			for (int j = i + 1; j < num_consumers; j++)
				regulator_enable(consumers[j].consumer);
			return ret;
		}
	}
	return 0;
}

void regulator_bulk_free(int num_consumers, struct regulator_bulk_data *consumers)
{
	for (int i = 0; i < num_consumers; i++) {
		regulator_put(consumers[i].consumer);
		consumers[i].consumer = nullptr;
	}
}

int regulator_list_voltage_linear(struct regulator_dev *rdev, unsigned int selector)
{
	const struct regulator_desc *d = rdev->desc;
	if (selector >= d->n_voltages)
		return -EINVAL;
	// Selectors below linear_min_sel list as 0, which regulator_map_voltage_iterate skips.
	if (selector < d->linear_min_sel)
		return 0;
	// Example: min_uV 600000, step 12500, linear_min_sel 2 and selector 10 give 600000 + 12500 * 8
	// = 700000.
	return (int)(d->min_uV + d->uV_step * (selector - d->linear_min_sel));
}

int regulator_map_voltage_linear(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_desc *d = rdev->desc;
	// A single fixed level without a step matches selector 0 only when the range contains it.
	if (d->n_voltages == 1 && d->uV_step == 0) {
		if (min_uV <= (int)d->min_uV && (int)d->min_uV <= max_uV)
			return 0;
		return -EINVAL;
	}
	if (!d->uV_step)
		return -EINVAL;
	if (min_uV < (int)d->min_uV)
		min_uV = (int)d->min_uV;
	// Rounds up to the first step at or above min_uV. Example: min_uV 600000, step 12500 and a
	// request of 610000 to 700000 give selector 1 (612500); a request of 605000 to 610000 also
	// gives 612500, which is above max, so -EINVAL.
	int sel = (int)DIV_ROUND_UP((unsigned)(min_uV - (int)d->min_uV), d->uV_step);
	sel += (int)d->linear_min_sel;
	int uV = rdev->desc->ops->list_voltage ? rdev->desc->ops->list_voltage(rdev, (unsigned)sel)
					       : regulator_list_voltage_linear(rdev, (unsigned)sel);
	if (uV < min_uV || uV > max_uV)
		return -EINVAL;
	return sel;
}

int regulator_map_voltage_iterate(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	// Picks the lowest listed voltage in the range and keeps the first selector on ties; no match
	// leaves -EINVAL.
	int best = INT_MAX, best_sel = -EINVAL;
	for (unsigned i = 0; i < rdev->desc->n_voltages; i++) {
		int uV = list_voltage(rdev, i);
		if (uV <= 0 || uV < min_uV || uV > max_uV)
			continue;
		if (uV < best) {
			best = uV;
			best_sel = (int)i;
		}
	}
	return best_sel;
}

int regulator_set_voltage_time_sel(struct regulator_dev *rdev, unsigned int old_selector,
				   unsigned int new_selector)
{
	// The ramp is in microvolts per microsecond, and a constraints value overrides the
	// descriptor's.
	unsigned int ramp = rdev->constraints.ramp_delay ? rdev->constraints.ramp_delay : rdev->desc->ramp_delay;
	if (!ramp)
		return 0;
	int old_uV = list_voltage(rdev, old_selector);
	int new_uV = list_voltage(rdev, new_selector);
	if (old_uV < 0 || new_uV < 0)
		return -EINVAL;
	// Example: a ramp of 12500 from 800000 to 1000000 gives 200000 / 12500 = 16 us.
	return (int)DIV_ROUND_UP((unsigned)abs(new_uV - old_uV), ramp);
}
