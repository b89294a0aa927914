// IIO triggers: triggerN on the iio bus, a device's current_trigger, and
// polls that run the attached devices' handlers.
#include "iio_core.h"

#include <linux/kernel.h>
#include <linux/slab.h>

#include "core/kernel.h"
#include "fs/sysfs.h"
#include "printk/vsprintf.h"

#include <algorithm>
#include <cstdarg>
#include <set>
#include <vector>

namespace vesk::iio {

namespace {

// The number of consumer pointers in an iio_trigger, taken from the array's size; it bounds
// attach, detach and each poll.
constexpr int SLOTS = sizeof(((struct iio_trigger *)nullptr)->consumers) / sizeof(void *);

// registered serves name lookup; ids gives the triggerN numbers, reused lowest first.
struct TriggerArea : Area {
	std::vector<struct iio_trigger *> registered;
	std::set<int> ids;
};

TriggerArea &area()
{
	return Kernel::get().area<TriggerArea>();
}

// Runs on the trigger's last put and frees its name and the trigger itself.
void trig_release(struct device *dev)
{
	struct iio_trigger *trig = container_of(dev, struct iio_trigger, dev);
	kfree(trig->name);
	kfree(trig);
}

const struct device_type iio_trig_type = {
	.name = "iio_trigger",
	.release = trig_release,
};

// The name is formatted into 128 bytes, so longer names are cut short; kzalloc leaves consumers
// and use_count zero, and id stays -1 until registration.
struct iio_trigger *vtrigger_alloc(struct device *parent, const char *fmt, va_list ap)
{
	auto *trig = static_cast<struct iio_trigger *>(kzalloc(sizeof(struct iio_trigger), GFP_KERNEL));
	if (!trig)
		return nullptr;
	char name[128];
	vesk::kvsnprintf(name, sizeof(name), fmt, ap);
	trig->name = kstrdup(name, GFP_KERNEL);
	trig->id = -1;
	device_initialize(&trig->dev);
	trig->dev.parent = parent;
	trig->dev.type = &iio_trig_type;
	return trig;
}

void devm_trig_free(void *data)
{
	iio_trigger_free(static_cast<struct iio_trigger *>(data));
}

void devm_trig_unreg(void *data)
{
	iio_trigger_unregister(static_cast<struct iio_trigger *>(data));
}

} // namespace

// Only registered triggers are searched; sysfs_streq lets a name ending in a newline from a sysfs
// write still match.
struct iio_trigger *trigger_by_name(const char *name)
{
	for (struct iio_trigger *t : area().registered)
		if (sysfs_streq(t->name, name))
			return t;
	return nullptr;
}

// Takes the lowest free slot, or -ENOMEM when all are taken; set_trigger_state(true) is called
// only for the first consumer, and its failure frees the slot again.
int trigger_attach(struct iio_trigger *trig, struct iio_poll_func *pf)
{
	bool first = true;
	int free_slot = -1;
	for (int i = 0; i < SLOTS; i++) {
		if (trig->consumers[i])
			first = false;
		else if (free_slot < 0)
			free_slot = i;
	}
	if (free_slot < 0)
		return -ENOMEM;
	trig->consumers[free_slot] = pf;
	if (first && trig->ops && trig->ops->set_trigger_state) {
		int ret = trig->ops->set_trigger_state(trig, true);
		if (ret) {
			trig->consumers[free_slot] = nullptr;
			return ret;
		}
	}
	return 0;
}

// Clears every slot that holds pf and turns the trigger off when no other consumer remains.
void trigger_detach(struct iio_trigger *trig, struct iio_poll_func *pf)
{
	bool last = true;
	for (int i = 0; i < SLOTS; i++) {
		if (trig->consumers[i] == pf)
			trig->consumers[i] = nullptr;
		else if (trig->consumers[i])
			last = false;
	}
	if (last && trig->ops && trig->ops->set_trigger_state)
		trig->ops->set_trigger_state(trig, false);
}

void trigger_add_files(struct iio_dev *indio_dev, kernfs_node *dir)
{
	kernfs_node *t = vesk::sysfs::create_dir(dir, "trigger");
	vesk::sysfs::add_file(
		t, "current_trigger", 0644,
		[indio_dev](char *buf) {
			return (ssize_t)sysfs_emit(buf, "%s\n", indio_dev->trig ? indio_dev->trig->name : "");
		},
		[indio_dev](const char *buf, size_t len) -> ssize_t {
			if (!indio_dev->info)
				return -ENODEV;
			if (iio_buffer_enabled(indio_dev))
				return -EBUSY;
			struct iio_trigger *trig = nullptr;
			// An empty write, or just a newline, detaches the current trigger.
			if (!sysfs_streq(buf, "")) {
				trig = trigger_by_name(buf);
				if (!trig)
					return -EINVAL;
				if (trig->ops && trig->ops->validate_device) {
					int ret = trig->ops->validate_device(trig, indio_dev);
					if (ret)
						return ret;
				}
			}
			struct iio_trigger *old = indio_dev->trig;
			// The new reference is taken before the old one is put, so setting the same trigger
			// again never drops it to zero in between.
			indio_dev->trig = trig ? iio_trigger_get(trig) : nullptr;
			if (old)
				iio_trigger_put(old);
			return (ssize_t)len;
		});
}

} // namespace vesk::iio

using namespace vesk::iio;

struct iio_trigger *iio_trigger_alloc(struct device *parent, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct iio_trigger *trig = vtrigger_alloc(parent, fmt, ap);
	va_end(ap);
	return trig;
}

void iio_trigger_free(struct iio_trigger *trig)
{
	if (trig)
		put_device(&trig->dev);
}

struct iio_trigger *devm_iio_trigger_alloc(struct device *parent, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct iio_trigger *trig = vtrigger_alloc(parent, fmt, ap);
	va_end(ap);
	if (!trig || devm_add_action_or_reset(parent, devm_trig_free, trig))
		return nullptr;
	return trig;
}

// Duplicate names are refused before any number is taken; the number is recorded only after
// device_add succeeds, so a failed add leaves it free.
int iio_trigger_register(struct iio_trigger *trig)
{
	TriggerArea &a = area();
	if (trigger_by_name(trig->name)) {
		pr_err("Duplicate trigger name '%s'\n", trig->name);
		return -EEXIST;
	}
	int id = lowest_free(a.ids);
	dev_set_name(&trig->dev, "trigger%d", id);
	int ret = device_add(&trig->dev);
	if (ret)
		return ret;
	a.ids.insert(id);
	trig->id = id;
	if (kernfs_node *dir = trig->dev.kobj.sd)
		vesk::sysfs::add_file(
			dir, "name", 0444, [trig](char *buf) { return (ssize_t)sysfs_emit(buf, "%s\n", trig->name); },
			nullptr);
	// Triggers sit beside the devices on the iio bus.
	if (trig->dev.kobj.sd)
		vesk::sysfs::add_link(vesk::sysfs::mkdir_p("/sys/bus/iio/devices"), dev_name(&trig->dev),
				      trig->dev.kobj.sd);
	a.registered.push_back(trig);
	trig->registered = true;
	return 0;
}

// Does nothing for a trigger that is not registered, so calling it twice is harmless.
void iio_trigger_unregister(struct iio_trigger *trig)
{
	if (!trig->registered)
		return;
	TriggerArea &a = area();
	std::erase(a.registered, trig);
	a.ids.erase(trig->id);
	if (kernfs_node *dir = vesk::sysfs::find("/sys/bus/iio/devices"))
		vesk::sysfs::remove_link(dir, dev_name(&trig->dev));
	trig->registered = false;
	device_del(&trig->dev);
}

int devm_iio_trigger_register(struct device *dev, struct iio_trigger *trig)
{
	int ret = iio_trigger_register(trig);
	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_trig_unreg, trig);
}

struct iio_trigger *iio_trigger_get(struct iio_trigger *trig)
{
	if (trig)
		get_device(&trig->dev);
	return trig;
}

void iio_trigger_put(struct iio_trigger *trig)
{
	if (trig)
		put_device(&trig->dev);
}

// use_count starts at SLOTS, and each empty slot counts down at once; with one consumer the count
// rests at 1 until that consumer's handler calls iio_trigger_notify_done, which then runs
// reenable.
void iio_trigger_poll_nested(struct iio_trigger *trig)
{
	// A poll while the last one is still being handled is dropped, as the kernel does.
	if (trig->use_count)
		return;
	trig->use_count = SLOTS;
	for (int i = 0; i < SLOTS; i++) {
		struct iio_poll_func *pf = trig->consumers[i];
		if (!pf) {
			iio_trigger_notify_done(trig);
			continue;
		}
		// The threaded handler is preferred; both are called directly, with irq 0.
		if (pf->thread)
			pf->thread(0, pf);
		else if (pf->h)
			pf->h(0, pf);
	}
}

// Never goes below zero; reenable runs only on the step that reaches zero.
void iio_trigger_notify_done(struct iio_trigger *trig)
{
	if (trig->use_count > 0 && --trig->use_count == 0 && trig->ops && trig->ops->reenable)
		trig->ops->reenable(trig);
}

// Records the handlers and the device; the formatted name is cut at 128 bytes and owned by pf
// until iio_dealloc_pollfunc.
struct iio_poll_func *iio_alloc_pollfunc(irqreturn_t (*h)(int irq, void *p), irqreturn_t (*thread)(int irq, void *p),
					 int type, struct iio_dev *indio_dev, const char *fmt, ...)
{
	auto *pf = static_cast<struct iio_poll_func *>(kzalloc(sizeof(struct iio_poll_func), GFP_KERNEL));
	if (!pf)
		return nullptr;
	char name[128];
	va_list ap;
	va_start(ap, fmt);
	vesk::kvsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	pf->name = kstrdup(name, GFP_KERNEL);
	pf->h = h;
	pf->thread = thread;
	pf->type = type;
	pf->indio_dev = indio_dev;
	return pf;
}

void iio_dealloc_pollfunc(struct iio_poll_func *pf)
{
	if (!pf)
		return;
	kfree(pf->name);
	kfree(pf);
}

// Stamps the poll with the device's time and asks for the threaded handler to run.
irqreturn_t iio_pollfunc_store_time(int, void *p)
{
	auto *pf = static_cast<struct iio_poll_func *>(p);
	pf->timestamp = iio_get_time_ns(pf->indio_dev);
	return IRQ_WAKE_THREAD;
}
