// GPIO descriptors: chips registered by their drivers, lines found through a
// device's "<con>-gpios" property or a board's lookup table, requested once
// (or shared when asked), values logical with active-low applied.
#include <linux/device.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/pinctrl/consumer.h>
#include <linux/sched.h>

#include "core/kernel.h"
#include "core/sched.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// One line of a chip, owned by its gpio_device; consumers hold pointers to it as their descriptor.
struct gpio_desc {
	struct gpio_device *gdev;
	// The line's offset within its chip, passed to every chip callback.
	unsigned int hwnum;
	bool requested;
	bool active_low;
	bool open_drain;
	// Stays 0 for an exclusive request; counts the holders of a shared one, so gpiod_put frees the
	// line only at 1.
	unsigned int shared_users; /* requests of a non-exclusive line */
	std::string label;
};

// A chip's state. It can outlive the chip: with requested lines or references left,
// gpiochip_remove only nulls chip, and calls on its lines then fail instead of touching freed
// memory.
struct gpio_device {
	struct gpio_chip *chip; /* null once the chip is gone */
	void *data;
	std::string label;
	struct device_node *np;
	// A deque, so the descriptor pointers handed out stay valid while push_back fills it.
	std::deque<gpio_desc> descs;
	// The last gpio_device_put, with the chip gone and no line requested, frees the device.
	unsigned int refs; /* gpio_device_find_by_label references */
};

namespace {

// Per-kernel registry; tables holds callers' pointers and does not own them.
struct GpioArea : vesk::Area {
	std::vector<std::unique_ptr<gpio_device>> devices;
	std::vector<struct gpiod_lookup_table *> tables;
};

GpioArea &area()
{
	return vesk::Kernel::get().area<GpioArea>();
}

template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

// Devices whose chip was removed are skipped, so a chip re-added on the same node is the one
// found.
gpio_device *live_by_node(const device_node *np)
{
	for (auto &g : area().devices)
		if (g->chip && g->np == np)
			return g.get();
	return nullptr;
}

gpio_device *live_by_label(const char *label)
{
	for (auto &g : area().devices)
		if (g->chip && g->label == label)
			return g.get();
	return nullptr;
}

// Erasing destroys gdev; callers must not touch it or its descriptors afterwards, so every caller
// calls this last.
void drop_if_unused(gpio_device *gdev)
{
	if (gdev->chip || gdev->refs)
		return;
	for (auto &d : gdev->descs)
		if (d.requested)
			return;
	auto &v = area().devices;
	v.erase(std::remove_if(v.begin(), v.end(), [gdev](auto &g) { return g.get() == gdev; }), v.end());
}

struct Found {
	gpio_desc *desc = nullptr;
	unsigned long lflags = 0; /* GPIO_ACTIVE_LOW ... */
	long err = 0;
};

// "<con>-gpios", then the older "<con>-gpio"; "gpios"/"gpio" without a con_id.
Found find_of(struct device *dev, const char *con_id, unsigned int idx)
{
	Found f;
	f.err = -ENOENT;
	device_node *np = dev ? dev->of_node : nullptr;
	if (!np)
		return f;
	// The first suffix whose property exists decides; a parse error there is returned rather than
	// trying "gpio". With neither property the result stays -ENOENT and the caller falls back to
	// the lookup tables.
	for (const char *suffix : {"gpios", "gpio"}) {
		std::string prop = con_id ? std::string(con_id) + "-" + suffix : suffix;
		if (!of_find_property(np, prop.c_str(), nullptr))
			continue;
		struct of_phandle_args args;
		int ret = of_parse_phandle_with_args(np, prop.c_str(), "#gpio-cells", (int)idx, &args);
		if (ret) {
			f.err = ret;
			return f;
		}
		// A device tree node with no live chip is taken as a bank still to register, hence the
		// deferral below.
		gpio_device *gdev = live_by_node(args.np);
		of_node_put(args.np);
		if (!gdev) {
			f.err = -EPROBE_DEFER; /* the bank's driver has not registered it yet */
			return f;
		}
		if (args.args_count < 1 || args.args[0] >= gdev->chip->ngpio) {
			f.err = -EINVAL;
			return f;
		}
		f.desc = &gdev->descs[args.args[0]];
		f.lflags = args.args_count > 1 ? args.args[1] : 0;
		/* Fixed regulators state their enable polarity in a property of their own. */
		if (of_device_is_compatible(np, "regulator-fixed")) {
			// For a fixed regulator the property replaces the cell's polarity: without
			// "enable-active-high" the line is active low even if the cell says otherwise.
			if (of_property_read_bool(np, "enable-active-high"))
				f.lflags &= ~(unsigned long)GPIO_ACTIVE_LOW;
			else
				f.lflags |= GPIO_ACTIVE_LOW;
		}
		f.err = 0;
		return f;
	}
	return f;
}

Found find_table(struct device *dev, const char *con_id, unsigned int idx)
{
	Found f;
	f.err = -ENOENT;
	const char *dev_id = dev ? dev_name(dev) : nullptr;
	for (struct gpiod_lookup_table *t : area().tables) {
		// A table without dev_id applies to any device; one with dev_id needs a device of that
		// name.
		if (t->dev_id && (!dev_id || strcmp(t->dev_id, dev_id)))
			continue;
		// Entries are searched in table registration order and the first match wins; a null con_id
		// in an entry matches any connection.
		for (struct gpiod_lookup *p = t->table; p->key; p++) {
			if (p->idx != idx)
				continue;
			if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
				continue;
			// The key is a chip label; an unregistered chip defers the probe rather than failing
			// it.
			gpio_device *gdev = live_by_label(p->key);
			if (!gdev) {
				dev_warn(dev, "cannot find GPIO chip %s, deferring\n", p->key);
				f.err = -EPROBE_DEFER;
				return f;
			}
			if (p->chip_hwnum >= gdev->chip->ngpio) {
				dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx,
					p->chip_hwnum, gdev->chip->ngpio - 1, gdev->label.c_str());
				f.err = -EINVAL;
				return f;
			}
			f.desc = &gdev->descs[p->chip_hwnum];
			f.lflags = p->flags;
			f.err = 0;
			return f;
		}
	}
	return f;
}

int raw_get(const gpio_desc *desc)
{
	gpio_chip *gc = desc->gdev->chip;
	if (!gc || !gc->get)
		return -EIO;
	int v = gc->get(gc, desc->hwnum);
	// Errors from the chip pass through and any positive level becomes 1; after removal the call
	// returns -EIO.
	return v < 0 ? v : !!v;
}

int raw_set(gpio_desc *desc, int value)
{
	gpio_chip *gc = desc->gdev->chip;
	if (!gc)
		return -ENODEV;
	// An open-drain line is driven only low. For example, gpiod_set_value(desc, 1) on an
	// active-low open-drain line gives raw 0, so it drives 0; raw 1 makes it an input.
	if (desc->open_drain && value) {
		/* Released, not driven: the line floats high through its pull-up. */
		return gc->direction_input ? gc->direction_input(gc, desc->hwnum) : -EIO;
	}
	if (desc->open_drain)
		return gc->direction_output ? gc->direction_output(gc, desc->hwnum, 0) : -EIO;
	// Without a set callback a push-pull write does nothing but still returns 0.
	if (gc->set)
		gc->set(gc, desc->hwnum, value);
	return 0;
}

bool valid(const gpio_desc *desc)
{
	return desc && !IS_ERR(desc);
}

// Only the non-cansleep accessors call this; the cansleep ones use might_sleep instead.
void no_sleep_check(const gpio_desc *desc)
{
	/* A chip behind a slow bus may only be used where sleeping is allowed. */
	if (desc->gdev->chip && desc->gdev->chip->can_sleep && vesk::sched().in_atomic())
		vesk::report_bug("warning", "gpio " + desc->gdev->label + ":" + std::to_string(desc->hwnum) +
						    " of a sleeping chip used from atomic context");
}

int direction_output_raw(gpio_desc *desc, int value)
{
	gpio_chip *gc = desc->gdev->chip;
	if (!gc)
		return -ENODEV;
	// Open-drain lines go through raw_set, so a high value floats rather than drives.
	if (desc->open_drain)
		return raw_set(desc, value);
	if (!gc->direction_output)
		return -EIO;
	return gc->direction_output(gc, desc->hwnum, value);
}

int request(gpio_desc *desc, const char *label, unsigned long lflags, enum gpiod_flags dflags)
{
	if (desc->requested) {
		// A second request succeeds only if both it and the first are non-exclusive (shared_users
		// is nonzero only then); it keeps the first requester's label and flags.
		if (!(dflags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) || !desc->shared_users)
			return -EBUSY;
		desc->shared_users++;
		return 0;
	}
	gpio_chip *gc = desc->gdev->chip;
	if (gc->request) {
		int ret = gc->request(gc, desc->hwnum);
		if (ret)
			return ret;
	}
	desc->requested = true;
	desc->shared_users = (dflags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) ? 1 : 0;
	desc->label = label ? label : "?";
	// active_low is set before the initial direction, so GPIOD_OUT_HIGH on an active-low line
	// drives 0.
	desc->active_low = lflags & GPIO_ACTIVE_LOW;
	desc->open_drain = (lflags & GPIO_OPEN_DRAIN) || (dflags & GPIOD_FLAGS_BIT_OPEN_DRAIN);
	int ret = 0;
	if (dflags & GPIOD_FLAGS_BIT_DIR_SET) {
		if (dflags & GPIOD_FLAGS_BIT_DIR_OUT)
			ret = gpiod_direction_output(desc, !!(dflags & GPIOD_FLAGS_BIT_DIR_VAL));
		else
			ret = gpiod_direction_input(desc);
	}
	// A failed initial direction undoes the request and gives the line back to the chip.
	if (ret) {
		desc->requested = false;
		desc->shared_users = 0;
		if (gc->free)
			gc->free(gc, desc->hwnum);
	}
	return ret;
}

} // namespace

int gpiochip_add_data(struct gpio_chip *gc, void *data)
{
	// A chip needs lines and a label; a second live chip on the same device tree node is refused.
	if (!gc->ngpio || !gc->label)
		return -EINVAL;
	if (gc->of_node && live_by_node(gc->of_node))
		return -EBUSY;
	auto g = std::make_unique<gpio_device>();
	g->chip = gc;
	g->data = data;
	g->label = gc->label;
	g->np = gc->of_node;
	g->refs = 0;
	for (unsigned int i = 0; i < gc->ngpio; i++)
		g->descs.push_back(gpio_desc{g.get(), i, false, false, false, 0, {}});
	gc->gpiodev = g.get();
	// The default of two cells matches find_of: line, then flags.
	if (!gc->of_gpio_n_cells)
		gc->of_gpio_n_cells = 2;
	area().devices.push_back(std::move(g));
	return 0;
}

void gpiochip_remove(struct gpio_chip *gc)
{
	gpio_device *gdev = gc->gpiodev;
	if (!gdev)
		return;
	// Only the first line still requested is reported.
	for (auto &d : gdev->descs)
		if (d.requested) {
			printk(KERN_CRIT "gpio gpiochip %s: REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n",
			       gdev->label.c_str());
			vesk::report_bug("leak", "gpio chip " + gdev->label + " removed with line " +
							 std::to_string(d.hwnum) + " still requested by " + d.label);
			break;
		}
	// The gpio_device stays while lines are requested or references are held; see drop_if_unused.
	gdev->chip = nullptr;
	gc->gpiodev = nullptr;
	drop_if_unused(gdev);
}

static void devm_gpio_chip_release(void *data)
{
	gpiochip_remove(static_cast<struct gpio_chip *>(data));
}

int devm_gpiochip_add_data(struct device *dev, struct gpio_chip *gc, void *data)
{
	int ret = gpiochip_add_data(gc, data);
	if (ret)
		return ret;
	// If the action cannot be added, devm_add_action_or_reset runs it, so the chip is removed
	// again.
	return devm_add_action_or_reset(dev, devm_gpio_chip_release, gc);
}

void *gpiochip_get_data(struct gpio_chip *gc)
{
	return gc->gpiodev ? gc->gpiodev->data : nullptr;
}

const char *gpiochip_is_requested(struct gpio_chip *gc, unsigned int offset)
{
	if (!gc->gpiodev || offset >= gc->ngpio)
		return nullptr;
	gpio_desc &d = gc->gpiodev->descs[offset];
	// The consumer's label while requested, else null.
	return d.requested ? d.label.c_str() : nullptr;
}

int gpiochip_generic_config(struct gpio_chip *gc, unsigned int offset, unsigned long config)
{
	return pinctrl_gpio_set_config(gc, offset, config);
}

struct gpio_device *gpio_device_find_by_label(const char *label)
{
	gpio_device *g = label ? live_by_label(label) : nullptr;
	// The reference taken here keeps the device after chip removal until gpio_device_put.
	return gpio_device_get(g);
}

struct gpio_device *gpio_device_get(struct gpio_device *gdev)
{
	if (gdev)
		gdev->refs++;
	return gdev;
}

void gpio_device_put(struct gpio_device *gdev)
{
	if (!gdev)
		return;
	if (!gdev->refs) {
		vesk::report_bug("warning", "gpio device " + gdev->label + " put more often than taken");
		return;
	}
	gdev->refs--;
	drop_if_unused(gdev);
}

struct gpio_chip *gpio_device_get_chip(struct gpio_device *gdev)
{
	return gdev->chip;
}

const char *gpio_device_get_label(struct gpio_device *gdev)
{
	return gdev->label.c_str();
}

struct gpio_desc *gpio_device_get_desc(struct gpio_device *gdev, unsigned int hwnum)
{
	if (!gdev->chip || hwnum >= gdev->descs.size())
		return err_ptr<gpio_desc>(-EINVAL);
	// The descriptor is returned without requesting the line.
	return &gdev->descs[hwnum];
}

void gpiod_add_lookup_table(struct gpiod_lookup_table *table)
{
	area().tables.push_back(table);
}

void gpiod_remove_lookup_table(struct gpiod_lookup_table *table)
{
	if (!table)
		return;
	auto &t = area().tables;
	// Removes every copy of the pointer; a table that was never added is ignored.
	t.erase(std::remove(t.begin(), t.end(), table), t.end());
}

struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx, enum gpiod_flags flags)
{
	might_sleep();
	// Fault injection fails the get before any lookup, as a busy line would.
	if (vesk::fault::inject(vesk::fault::Resource::GpioGet))
		return err_ptr<gpio_desc>(-EBUSY);
	Found f = find_of(dev, con_id, idx);
	// The tables are consulted only when the device tree has no property, so its errors and
	// deferrals are not hidden.
	if (f.err == -ENOENT)
		f = find_table(dev, con_id, idx);
	if (f.err) {
		if (f.err != -ENOENT && f.err != -EPROBE_DEFER)
			dev_dbg(dev, "lookup for GPIO %s failed\n", con_id ? con_id : "?");
		return err_ptr<gpio_desc>(f.err);
	}
	// The label is con_id, else the device name.
	const char *label = con_id ? con_id : (dev ? dev_name(dev) : "?");
	int ret = request(f.desc, label, f.lflags, flags);
	if (ret) {
		if (ret == -EBUSY)
			dev_err(dev, "gpio %s:%u is busy\n", f.desc->gdev->label.c_str(), f.desc->hwnum);
		return err_ptr<gpio_desc>(ret);
	}
	return f.desc;
}

struct gpio_desc *gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return gpiod_get_index(dev, con_id, 0, flags);
}

struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
					   enum gpiod_flags flags)
{
	struct gpio_desc *d = gpiod_get_index(dev, con_id, index, flags);
	// Only -ENOENT, no such line, becomes null; deferral and other errors pass through.
	return PTR_ERR_OR_ZERO(d) == -ENOENT ? nullptr : d;
}

struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return gpiod_get_index_optional(dev, con_id, 0, flags);
}

void gpiod_put(struct gpio_desc *desc)
{
	// valid() accepts null as "no line", so every accessor takes an optional descriptor and
	// returns -EINVAL or 0.
	if (!valid(desc))
		return;
	if (!desc->requested) {
		vesk::report_bug("warning", "gpiod_put of a line that is not requested");
		return;
	}
	// A shared line is given back to the chip only on its last put.
	if (desc->shared_users > 1) {
		desc->shared_users--;
		return;
	}
	desc->requested = false;
	desc->shared_users = 0;
	desc->label.clear();
	gpio_device *gdev = desc->gdev;
	// free is skipped once the chip is gone.
	if (gdev->chip && gdev->chip->free)
		gdev->chip->free(gdev->chip, desc->hwnum);
	drop_if_unused(gdev);
}

static void devm_gpiod_release(void *data)
{
	gpiod_put(static_cast<struct gpio_desc *>(data));
}

struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				       enum gpiod_flags flags)
{
	struct gpio_desc *d = gpiod_get_index(dev, con_id, idx, flags);
	if (IS_ERR(d))
		return d;
	int ret = devm_add_action_or_reset(dev, devm_gpiod_release, d);
	return ret ? err_ptr<gpio_desc>(ret) : d;
}

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return devm_gpiod_get_index(dev, con_id, 0, flags);
}

struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
						enum gpiod_flags flags)
{
	struct gpio_desc *d = devm_gpiod_get_index(dev, con_id, index, flags);
	return PTR_ERR_OR_ZERO(d) == -ENOENT ? nullptr : d;
}

struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

void devm_gpiod_put(struct device *dev, struct gpio_desc *desc)
{
	// devm_release_action runs devm_gpiod_release, so the line is put here instead of at detach.
	devm_release_action(dev, devm_gpiod_release, desc);
}

int gpiod_get_direction(struct gpio_desc *desc)
{
	if (!valid(desc))
		return -EINVAL;
	gpio_chip *gc = desc->gdev->chip;
	if (!gc || !gc->get_direction)
		return -ENOTSUPP;
	return gc->get_direction(gc, desc->hwnum);
}

int gpiod_direction_input(struct gpio_desc *desc)
{
	if (!valid(desc))
		return -EINVAL;
	gpio_chip *gc = desc->gdev->chip;
	if (!gc)
		return -ENODEV;
	if (!gc->direction_input)
		return -EIO;
	return gc->direction_input(gc, desc->hwnum);
}

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	if (!valid(desc))
		return -EINVAL;
	return direction_output_raw(desc, !!value);
}

int gpiod_direction_output(struct gpio_desc *desc, int value)
{
	if (!valid(desc))
		return -EINVAL;
	// The logical value is converted with active_low before any driving.
	return direction_output_raw(desc, !!value ^ desc->active_low);
}

int gpiod_get_raw_value(const struct gpio_desc *desc)
{
	if (!valid(desc))
		return -EINVAL;
	no_sleep_check(desc);
	return raw_get(desc);
}

int gpiod_get_value(const struct gpio_desc *desc)
{
	int v = gpiod_get_raw_value(desc);
	// Logical value: a raw 0 on an active-low line reads as 1.
	return v < 0 ? v : v ^ desc->active_low;
}

int gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
	if (!valid(desc))
		return -EINVAL;
	no_sleep_check(desc);
	return raw_set(desc, !!value);
}

int gpiod_set_value(struct gpio_desc *desc, int value)
{
	if (!valid(desc))
		return -EINVAL;
	no_sleep_check(desc);
	return raw_set(desc, !!value ^ desc->active_low);
}

int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc)
{
	// may sleep, so slow chips are allowed here without the atomic-context report.
	might_sleep();
	if (!valid(desc))
		return -EINVAL;
	return raw_get(desc);
}

int gpiod_get_value_cansleep(const struct gpio_desc *desc)
{
	int v = gpiod_get_raw_value_cansleep(desc);
	return v < 0 ? v : v ^ desc->active_low;
}

int gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
	might_sleep();
	if (!valid(desc))
		return -EINVAL;
	return raw_set(desc, !!value);
}

int gpiod_set_value_cansleep(struct gpio_desc *desc, int value)
{
	might_sleep();
	if (!valid(desc))
		return -EINVAL;
	return raw_set(desc, !!value ^ desc->active_low);
}

int gpiod_cansleep(const struct gpio_desc *desc)
{
	return valid(desc) && desc->gdev->chip && desc->gdev->chip->can_sleep;
}

int gpiod_is_active_low(const struct gpio_desc *desc)
{
	return valid(desc) && desc->active_low;
}

int gpiod_set_consumer_name(struct gpio_desc *desc, const char *name)
{
	if (!valid(desc))
		return -EINVAL;
	// Renames even a line that is not requested.
	desc->label = name ? name : "?";
	return 0;
}

int gpiod_to_irq(const struct gpio_desc *desc)
{
	if (!valid(desc))
		return -EINVAL;
	gpio_chip *gc = desc->gdev->chip;
	if (!gc)
		return -ENODEV;
	if (!gc->to_irq)
		return -ENXIO;
	int irq = gc->to_irq(gc, desc->hwnum);
	/* Zero means the line has no interrupt. */
	return irq ? irq : -ENXIO;
}

struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc)
{
	return valid(desc) ? desc->gdev->chip : nullptr;
}

int desc_to_gpio(const struct gpio_desc *desc)
{
	if (!valid(desc) || !desc->gdev->chip)
		return -EINVAL;
	// Global number: chip base plus offset; base 32 and hwnum 5 give 37.
	return desc->gdev->chip->base + (int)desc->hwnum;
}
