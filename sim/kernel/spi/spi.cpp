// The SPI bus: controllers (numbered by their "spiN" alias, else after the
// highest alias), devices made from a controller's device-tree children,
// drivers matched by OF compatible, id table or name, and synchronous
// messages run one at a time with the controller's chip select held.
#include <linux/spi/spi.h>

#include <linux/delay.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/of_irq.h>
#include <linux/pm_runtime.h>
#include <linux/property.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"
#include "core/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// `controllers` holds only registered controllers, keyed by bus number. `allocated` and `devices`
// hold every allocation whose release has not run yet, and the destructor frees whatever is still
// in them.
struct SpiArea : vesk::Area {
	std::map<int, spi_controller *> controllers; // by bus number
	std::set<spi_controller *> allocated;         // not released yet
	std::set<spi_device *> devices;               // not released yet
	~SpiArea() override
	{
		for (spi_device *d : devices)
			kfree(d);
		for (spi_controller *c : allocated)
			kfree(c);
	}
};

SpiArea &area()
{
	return vesk::Kernel::get().area<SpiArea>();
}

struct spi_device *verify_device(struct device *dev);

// Walks an id table up to the entry with an empty name. A null table matches nothing.
const struct spi_device_id *match_id(const struct spi_device_id *id, const char *name)
{
	for (; id && id->name[0]; id++)
		if (!strcmp(name, id->name))
			return id;
	return nullptr;
}

// Only devices of the SPI device type can match. An OF compatible match wins first. A driver with
// an id table is matched only against that table; the driver name is compared with the modalias
// only when there is no table.
int spi_match_device(struct device *dev, const struct device_driver *drv)
{
	struct spi_device *spi = verify_device(dev);
	if (!spi)
		return 0;
	if (of_driver_match_device(dev, drv))
		return 1;
	const struct spi_driver *sdrv = to_spi_driver(drv);
	if (sdrv->id_table)
		return match_id(sdrv->id_table, spi->modalias) != nullptr;
	return strcmp(spi->modalias, drv->name) == 0;
}

// When the node lists interrupts, the first one becomes `spi->irq`. -EPROBE_DEFER is passed up so
// the probe is retried later, and any other error leaves `irq` at 0. A driver without a probe
// callback fails with -ENODEV.
int spi_probe(struct device *dev)
{
	struct spi_device *spi = to_spi_device(dev);
	struct spi_driver *sdrv = to_spi_driver(dev->driver);
	if (dev->of_node && of_property_present(dev->of_node, "interrupts")) {
		int irq = of_irq_get(dev->of_node, 0);
		if (irq == -EPROBE_DEFER)
			return irq;
		spi->irq = irq < 0 ? 0 : irq;
	}
	return sdrv->probe ? sdrv->probe(spi) : -ENODEV;
}

void spi_remove(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);
	if (sdrv->remove)
		sdrv->remove(to_spi_device(dev));
}

// Shutdown reaches devices that no driver is bound to, so the missing driver is checked for before
// use.
void spi_shutdown(struct device *dev)
{
	if (!dev->driver)
		return;
	struct spi_driver *sdrv = to_spi_driver(dev->driver);
	if (sdrv->shutdown)
		sdrv->shutdown(to_spi_device(dev));
}

// Runs on the last `put_device`. It drops the node reference and the controller reference taken
// when the device was made, forgets the device in the area and frees it.
const struct device_type spi_device_type = {
	.name = "spi_device",
	.release =
		[](struct device *dev) {
			struct spi_device *spi = to_spi_device(dev);
			of_node_put(dev->of_node);
			spi_controller_put(spi->controller);
			area().devices.erase(spi);
			kfree(spi);
		},
};

// Forgets the controller in `allocated` and frees it, together with the private data allocated
// behind it.
const struct device_type spi_controller_type = {
	.name = "spi_controller",
	.release =
		[](struct device *dev) {
			struct spi_controller *ctlr = to_spi_controller(dev);
			area().allocated.erase(ctlr);
			kfree(ctlr);
		},
};

// Recognises SPI devices by their type pointer, so a controller or any other device on the same
// parent gives null.
struct spi_device *verify_device(struct device *dev)
{
	return (dev && dev->type == &spi_device_type) ? to_spi_device(dev) : nullptr;
}

vesk::BootHook spi_boot(21, [] { bus_register(&spi_bus_type); });

// A child node needs "compatible" and "reg", where "reg" is the chip select. The modalias is the
// compatible after its first comma; for example "vendor,chip" gives "chip". Mode flags and maximum
// frequency come from optional properties. Every failure clears `OF_POPULATED` so a later scan can
// try the node again.
void of_register_spi_device(struct spi_controller *ctlr, struct device_node *nc)
{
	const char *compat = nullptr;
	u32 value;
	if (of_property_read_string(nc, "compatible", &compat)) {
		dev_err(&ctlr->dev, "cannot find modalias for %pOF\n", nc);
		of_node_clear_flag(nc, OF_POPULATED);
		return;
	}
	if (of_property_read_u32(nc, "reg", &value)) {
		dev_err(&ctlr->dev, "%pOF has no valid 'reg' property (-22)\n", nc);
		of_node_clear_flag(nc, OF_POPULATED);
		return;
	}
	struct spi_board_info info = {};
	const char *comma = strchr(compat, ',');
	snprintf(info.modalias, sizeof(info.modalias), "%s", comma ? comma + 1 : compat);
	info.chip_select = (u16)value;
	if (of_property_read_bool(nc, "spi-cpha"))
		info.mode |= SPI_CPHA;
	if (of_property_read_bool(nc, "spi-cpol"))
		info.mode |= SPI_CPOL;
	if (of_property_read_bool(nc, "spi-cs-high"))
		info.mode |= SPI_CS_HIGH;
	if (of_property_read_bool(nc, "spi-lsb-first"))
		info.mode |= SPI_LSB_FIRST;
	if (!of_property_read_u32(nc, "spi-max-frequency", &value))
		info.max_speed_hz = value;
	info.bus_num = (u16)ctlr->bus_num;
	// Made here rather than through spi_new_device() to carry the node.
	auto *spi = static_cast<struct spi_device *>(kzalloc(sizeof(struct spi_device), GFP_KERNEL));
	if (!spi)
		return;
	// Recorded at once so the area frees the device if it is never released.
	area().devices.insert(spi);
	device_initialize(&spi->dev);
	// The device holds a controller reference until its release drops it.
	spi->controller = spi_controller_get(ctlr);
	spi->dev.parent = &ctlr->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.type = &spi_device_type;
	spi->dev.of_node = of_node_get(nc);
	spi->dev.fwnode = of_fwnode_handle(nc);
	spi->chip_select = (u8)info.chip_select;
	spi->mode = info.mode;
	spi->max_speed_hz = info.max_speed_hz;
	memcpy(spi->modalias, info.modalias, sizeof(spi->modalias));
	// `device_initialize` has already run, so `put_device` reaches the release, which drops the
	// node and controller references and frees the device.
	if (spi->chip_select >= ctlr->num_chipselect) {
		dev_err(&ctlr->dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
		of_node_clear_flag(nc, OF_POPULATED);
		put_device(&spi->dev);
		return;
	}
	// Names have the form `spi<bus>.<cs>`; for example, bus 1 with chip select 0 gives "spi1.0".
	dev_set_name(&spi->dev, "spi%d.%d", ctlr->bus_num, spi->chip_select);
	// The controller must accept the settings through `spi_setup` before the device is added and
	// can be probed.
	int ret = spi_setup(spi);
	if (!ret)
		ret = device_add(&spi->dev);
	if (ret) {
		dev_err(&ctlr->dev, "failed to add SPI device %pOF from device tree\n", nc);
		of_node_clear_flag(nc, OF_POPULATED);
		put_device(&spi->dev);
	}
}

// `of_node_test_and_set_flag` marks each child as it is taken, so a node is registered only once
// across repeated scans unless a failure or an unregister clears the flag.
void of_register_spi_devices(struct spi_controller *ctlr)
{
	struct device_node *nc;
	if (!ctlr->dev.of_node)
		return;
	for_each_available_child_of_node(ctlr->dev.of_node, nc) {
		if (of_node_test_and_set_flag(nc, OF_POPULATED))
			continue;
		of_register_spi_device(ctlr, nc);
	}
}

// Callback for `device_for_each_child_reverse`. It ignores children that are not SPI devices and
// returns 0 so the walk goes on.
int unregister_child(struct device *dev, void *)
{
	if (struct spi_device *spi = verify_device(dev))
		spi_unregister_device(spi);
	return 0;
}

// The kernel warns when a buffer handed to the bus lives on a task's stack:
// a DMA-mapping controller cannot reach it safely.
bool on_current_stack(const void *p)
{
	if (!p)
		return false;
	// `pthread_getattr_np` gives the calling thread's stack base and size. If it fails, the
	// pointer counts as not on the stack.
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr))
		return false;
	void *base = nullptr;
	size_t size = 0;
	pthread_attr_getstack(&attr, &base, &size);
	pthread_attr_destroy(&attr);
	auto a = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(base);
	return a >= lo && a < lo + size;
}

// Fills in and checks each transfer in place, returning -EINVAL for an empty message. Word size
// and speed default to the device's, speed is clamped to the controller maximum, and word sizes
// outside 1–32 or the controller mask are rejected. A buffer on the stack is only reported.
// `frame_length` becomes the sum of all lengths.
int validate(struct spi_device *spi, struct spi_message *msg)
{
	struct spi_controller *ctlr = spi->controller;
	struct spi_transfer *xfer;
	if (list_empty(&msg->transfers))
		return -EINVAL;
	msg->frame_length = 0;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (on_current_stack(xfer->tx_buf) || on_current_stack(xfer->rx_buf))
			vesk::report_bug("spi", std::string(dev_name(&spi->dev)) +
							": transfer buffer on the stack of " + current->comm);
		if (!xfer->bits_per_word)
			xfer->bits_per_word = spi->bits_per_word;
		// The device's rate is only the default: a transfer may ask for its own.
		if (!xfer->speed_hz)
			xfer->speed_hz = spi->max_speed_hz;
		if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
			xfer->speed_hz = ctlr->max_speed_hz;
		if (xfer->bits_per_word < 1 || xfer->bits_per_word > 32 ||
		    (ctlr->bits_per_word_mask && !(ctlr->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word))))
			return -EINVAL;
		if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
			return -EINVAL;
		// The length must be a whole number of words: up to 8 bits per word is 1 byte, up to 16 is
		// 2, otherwise 4. For example, 12-bit words with `len` 3 are rejected.
		unsigned int word = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
		if (xfer->len % word)
			return -EINVAL;
		msg->frame_length += xfer->len;
	}
	return 0;
}

// `enable` is inverted for `SPI_CS_HIGH`, then inverted again as a line level. So selecting an
// active-low device drives the line low, and selecting a `CS_HIGH` device drives it high. Without
// a `set_cs` callback, nothing happens.
void set_cs(struct spi_device *spi, bool enable)
{
	struct spi_controller *ctlr = spi->controller;
	if (spi->mode & SPI_CS_HIGH)
		enable = !enable;
	// The callback gets the line's level: low selects an active-low device.
	if (ctlr->set_cs)
		ctlr->set_cs(spi, !enable);
}

// A zero delay does nothing. Nanosecond units use `ndelay`, and any other unit is treated as
// microseconds.
void transfer_delay(const struct spi_delay &d)
{
	if (!d.value)
		return;
	if (d.unit == SPI_DELAY_UNIT_NSECS)
		ndelay(d.value);
	else
		udelay(d.value);
}

// Runs one message: refuse while suspended, power the parent, prepare the hardware and the
// message, assert chip select, run the transfers, release chip select, then unprepare. The `done`
// and `idle` labels let an early failure undo only the steps already taken. `cur_msg` is set only
// while the message is being prepared or run.
int run_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_device *spi = msg->spi;
	struct spi_transfer *xfer;
	int ret = 0;
	if (ctlr->suspended)
		return -ESHUTDOWN;
	if (ctlr->auto_runtime_pm) {
		ret = pm_runtime_get_sync(ctlr->dev.parent);
		if (ret < 0) {
			pm_runtime_put_noidle(ctlr->dev.parent);
			dev_err(&ctlr->dev, "Failed to power device: %d\n", ret);
			return ret;
		}
	}
	if (ctlr->prepare_transfer_hardware) {
		ret = ctlr->prepare_transfer_hardware(ctlr);
		if (ret) {
			dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", ret);
			goto idle;
		}
	}
	ctlr->cur_msg = msg;
	if (ctlr->prepare_message) {
		ret = ctlr->prepare_message(ctlr, msg);
		if (ret) {
			dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
			goto done;
		}
	}
	set_cs(spi, true);
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		// A transfer with neither buffer moves no data, but still counts toward `actual_length`
		// and still runs its delay.
		if (xfer->tx_buf || xfer->rx_buf) {
			reinit_completion(&ctlr->xfer_completion);
			ret = ctlr->transfer_one(ctlr, spi, xfer);
			if (ret < 0) {
				dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
				break;
			}
			// A positive return means the transfer finishes later through
			// `spi_finalize_current_transfer`. The timeout is twice the bit time plus 200 ms; for
			// example, 1000 bytes at 1 MHz is 8 ms, so the wait is 216 ms. A zero speed is timed
			// as 100000 Hz.
			if (ret > 0) {
				unsigned long ms = 8ul * 1000 * xfer->len / (xfer->speed_hz ? xfer->speed_hz : 100000);
				if (!wait_for_completion_timeout(&ctlr->xfer_completion,
								 msecs_to_jiffies(2 * ms + 200))) {
					dev_err(&spi->dev, "SPI transfer timed out\n");
					ret = -ETIMEDOUT;
					break;
				}
				ret = 0;
			}
		}
		msg->actual_length += xfer->len;
		transfer_delay(xfer->delay);
		// `cs_change` pulses chip select high for 10 µs between transfers, but never after the
		// last one, which the final deselect below covers.
		if (xfer->cs_change && !list_is_last(&xfer->transfer_list, &msg->transfers)) {
			set_cs(spi, false);
			udelay(10);
			set_cs(spi, true);
		}
	}
	set_cs(spi, false);
	if (ret && ctlr->handle_err)
		ctlr->handle_err(ctlr, msg);
	if (ctlr->unprepare_message)
		ctlr->unprepare_message(ctlr, msg);
done:
	ctlr->cur_msg = nullptr;
	if (ctlr->unprepare_transfer_hardware)
		ctlr->unprepare_transfer_hardware(ctlr);
idle:
	if (ctlr->auto_runtime_pm) {
		pm_runtime_mark_last_busy(ctlr->dev.parent);
		pm_runtime_put_autosuspend(ctlr->dev.parent);
	}
	return ret;
}

// Either the caller holds `bus_lock_mutex` or `spi_sync` takes it. The `io_mutex` keeps one
// message at a time on the controller. `status` and the completion callback are set even when
// validation fails.
int sync_locked(struct spi_device *spi, struct spi_message *msg)
{
	struct spi_controller *ctlr = spi->controller;
	might_sleep();
	msg->spi = spi;
	msg->actual_length = 0;
	int ret = validate(spi, msg);
	if (!ret) {
		mutex_lock(&ctlr->io_mutex);
		ret = run_message(ctlr, msg);
		mutex_unlock(&ctlr->io_mutex);
	}
	msg->status = ret;
	if (msg->complete)
		msg->complete(msg->context);
	return ret;
}

// Devres action that unregisters the controller when its device goes.
void devm_spi_unregister(void *ctlr)
{
	spi_unregister_controller(static_cast<struct spi_controller *>(ctlr));
}

// Devres action that drops the reference of a controller from `devm_spi_alloc_host`.
void devm_spi_put(void *ctlr)
{
	spi_controller_put(static_cast<struct spi_controller *>(ctlr));
}

} // namespace

const struct bus_type spi_bus_type = {
	.name = "spi",
	.match = spi_match_device,
	.probe = spi_probe,
	.remove = spi_remove,
	.shutdown = spi_shutdown,
};

// The controller and `size` bytes of driver data come from one allocation, and the devdata points
// just past the struct; it is null when `size` is 0. A `bus_num` of -1 means the number is chosen
// at registration.
struct spi_controller *spi_alloc_host(struct device *dev, unsigned int size)
{
	if (!dev)
		return nullptr;
	auto *ctlr = static_cast<struct spi_controller *>(kzalloc(sizeof(struct spi_controller) + size, GFP_KERNEL));
	if (!ctlr)
		return nullptr;
	area().allocated.insert(ctlr);
	device_initialize(&ctlr->dev);
	ctlr->dev.type = &spi_controller_type;
	ctlr->dev.parent = dev;
	ctlr->dev.of_node = dev->of_node;
	ctlr->bus_num = -1;
	ctlr->num_chipselect = 1;
	mutex_init(&ctlr->bus_lock_mutex);
	mutex_init(&ctlr->io_mutex);
	init_completion(&ctlr->xfer_completion);
	spi_controller_set_devdata(ctlr, size ? (void *)(ctlr + 1) : nullptr);
	return ctlr;
}

struct spi_controller *devm_spi_alloc_host(struct device *dev, unsigned int size)
{
	struct spi_controller *ctlr = spi_alloc_host(dev, size);
	// If devres registration fails, the action runs at once and puts the controller, so null is
	// returned. `devm_allocated` tells unregister to leave the final put to devres.
	if (!ctlr || devm_add_action_or_reset(dev, devm_spi_put, ctlr))
		return nullptr;
	ctlr->devm_allocated = true;
	return ctlr;
}

// Both reference helpers accept null and do nothing with it.
struct spi_controller *spi_controller_get(struct spi_controller *ctlr)
{
	if (ctlr)
		get_device(&ctlr->dev);
	return ctlr;
}

void spi_controller_put(struct spi_controller *ctlr)
{
	if (ctlr)
		put_device(&ctlr->dev);
}

// Needs a parent, a `transfer_one` callback and at least one chip select. The bus number comes
// from the node's "spi" alias, or else the first free number above the highest alias; a negative
// result starts the search at 0. A number already taken gives -EBUSY. Child nodes are turned into
// devices only after the controller is added.
int spi_register_controller(struct spi_controller *ctlr)
{
	auto &list = area().controllers;
	if (!ctlr->dev.parent || !ctlr->transfer_one)
		return -EINVAL;
	if (!ctlr->num_chipselect)
		return -EINVAL;
	if (ctlr->bus_num < 0 && ctlr->dev.of_node) {
		int id = of_alias_get_id(ctlr->dev.of_node, "spi");
		if (id >= 0)
			ctlr->bus_num = (s16)id;
	}
	if (ctlr->bus_num < 0) {
		int nr = of_alias_get_highest_id("spi") + 1;
		if (nr < 0)
			nr = 0;
		while (list.count(nr))
			nr++;
		ctlr->bus_num = (s16)nr;
	}
	if (list.count(ctlr->bus_num))
		return -EBUSY;
	dev_set_name(&ctlr->dev, "spi%u", ctlr->bus_num);
	int ret = device_add(&ctlr->dev);
	if (ret)
		return ret;
	list[ctlr->bus_num] = ctlr;
	ctlr->registered = true;
	dev_dbg(&ctlr->dev, "registered host %s\n", dev_name(&ctlr->dev));
	of_register_spi_devices(ctlr);
	return 0;
}

int devm_spi_register_controller(struct device *dev, struct spi_controller *ctlr)
{
	int ret = spi_register_controller(ctlr);
	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_spi_unregister, ctlr);
}

// A controller not in the map under its own bus number is ignored, which covers one never
// registered or already unregistered. Its child devices are removed in reverse order before the
// controller device is deleted.
void spi_unregister_controller(struct spi_controller *ctlr)
{
	auto &list = area().controllers;
	auto it = list.find(ctlr->bus_num);
	if (it == list.end() || it->second != ctlr)
		return;
	device_for_each_child_reverse(&ctlr->dev, nullptr, unregister_child);
	list.erase(it);
	ctlr->registered = false;
	device_del(&ctlr->dev);
	// A controller from devm_spi_alloc_host() is put by its devres.
	if (!ctlr->devm_allocated)
		put_device(&ctlr->dev);
}

// Taking `io_mutex` makes suspend wait for a running message. Messages started afterwards fail
// with -ESHUTDOWN until resume.
int spi_controller_suspend(struct spi_controller *ctlr)
{
	mutex_lock(&ctlr->io_mutex);
	ctlr->suspended = true;
	mutex_unlock(&ctlr->io_mutex);
	return 0;
}

int spi_controller_resume(struct spi_controller *ctlr)
{
	mutex_lock(&ctlr->io_mutex);
	ctlr->suspended = false;
	mutex_unlock(&ctlr->io_mutex);
	return 0;
}

// Wakes `run_message`, which waits after `transfer_one` returned a positive value.
void spi_finalize_current_transfer(struct spi_controller *ctlr)
{
	complete(&ctlr->xfer_completion);
}

// Builds a device from board info without a node, rejecting chip selects beyond the controller's
// count. If setup or add fails, `put_device` reaches the release, which undoes the references and
// the tracking.
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip)
{
	if (chip->chip_select >= ctlr->num_chipselect)
		return nullptr;
	auto *spi = static_cast<struct spi_device *>(kzalloc(sizeof(struct spi_device), GFP_KERNEL));
	if (!spi)
		return nullptr;
	area().devices.insert(spi);
	device_initialize(&spi->dev);
	spi->controller = spi_controller_get(ctlr);
	spi->dev.parent = &ctlr->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.type = &spi_device_type;
	spi->dev.platform_data = (void *)chip->platform_data;
	spi->chip_select = (u8)chip->chip_select;
	spi->mode = chip->mode;
	spi->max_speed_hz = chip->max_speed_hz;
	spi->irq = chip->irq;
	memcpy(spi->modalias, chip->modalias, sizeof(spi->modalias));
	dev_set_name(&spi->dev, "spi%d.%d", ctlr->bus_num, spi->chip_select);
	if (spi_setup(spi) || device_add(&spi->dev)) {
		dev_err(&ctlr->dev, "can't create new device for %s\n", chip->modalias);
		put_device(&spi->dev);
		return nullptr;
	}
	return spi;
}

// Clears `OF_POPULATED` so a later scan of the controller's node can create the device again. The
// controller's cleanup runs before the device is unregistered.
void spi_unregister_device(struct spi_device *spi)
{
	if (!spi)
		return;
	if (spi->dev.of_node)
		of_node_clear_flag(spi->dev.of_node, OF_POPULATED);
	if (spi->controller->cleanup)
		spi->controller->cleanup(spi);
	device_unregister(&spi->dev);
}

// Answers only for a bound device, matching its modalias against the bound driver's id table.
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
	if (!sdev->dev.driver)
		return nullptr;
	return match_id(to_spi_driver(sdev->dev.driver)->id_table, sdev->modalias);
}

// Firmware match data comes first; otherwise the `driver_data` of the matching id table entry is
// used.
const void *spi_get_device_match_data(const struct spi_device *sdev)
{
	const void *data = device_get_match_data(&sdev->dev);
	if (data)
		return data;
	const struct spi_device_id *id = spi_get_device_id(sdev);
	return id ? (const void *)id->driver_data : nullptr;
}

// Mode bits the controller lacks give -EINVAL. A word size of 0 becomes 8. A missing speed, or one
// above the controller's maximum, is replaced by that maximum, which may itself be 0 when the
// controller sets none.
int spi_setup(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	u32 bad = spi->mode & ~ctlr->mode_bits;
	if (bad) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
		return -EINVAL;
	}
	if (!spi->bits_per_word)
		spi->bits_per_word = 8;
	if (spi->bits_per_word > 32 ||
	    (ctlr->bits_per_word_mask && !(ctlr->bits_per_word_mask & SPI_BPW_MASK(spi->bits_per_word))))
		return -EINVAL;
	if (!spi->max_speed_hz || (ctlr->max_speed_hz && spi->max_speed_hz > ctlr->max_speed_hz))
		spi->max_speed_hz = ctlr->max_speed_hz;
	int ret = ctlr->setup ? ctlr->setup(spi) : 0;
	if (ret) {
		dev_err(&spi->dev, "setup: controller refused the device (%d)\n", ret);
		return ret;
	}
	dev_dbg(&spi->dev, "setup mode %u, %s%s%s%u bits/w, %u Hz max --> %d\n", spi->mode & SPI_MODE_X_MASK,
		(spi->mode & SPI_CS_HIGH) ? "cs_high, " : "", (spi->mode & SPI_LSB_FIRST) ? "lsb, " : "",
		(spi->mode & SPI_3WIRE) ? "3wire, " : "", spi->bits_per_word, spi->max_speed_hz, ret);
	return 0;
}

int __spi_register_driver(struct module *owner, struct spi_driver *sdrv)
{
	sdrv->driver.owner = owner;
	sdrv->driver.bus = &spi_bus_type;
	return driver_register(&sdrv->driver);
}

void spi_unregister_driver(struct spi_driver *sdrv)
{
	if (sdrv)
		driver_unregister(&sdrv->driver);
}

// Holding `bus_lock_mutex` makes the message wait while another caller owns the bus through
// `spi_bus_lock`; that owner sends with `spi_sync_locked` instead.
int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	mutex_lock(&ctlr->bus_lock_mutex);
	int ret = sync_locked(spi, message);
	mutex_unlock(&ctlr->bus_lock_mutex);
	return ret;
}

int spi_sync_locked(struct spi_device *spi, struct spi_message *message)
{
	return sync_locked(spi, message);
}

int spi_bus_lock(struct spi_controller *ctlr)
{
	mutex_lock(&ctlr->bus_lock_mutex);
	return 0;
}

int spi_bus_unlock(struct spi_controller *ctlr)
{
	mutex_unlock(&ctlr->bus_lock_mutex);
	return 0;
}

// Copies the outgoing bytes into one heap buffer with room for the reply, so the caller's buffers
// may live on its stack. Both transfers go in one message with chip select held between them. The
// reply is copied out only on success.
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
	auto *buf = static_cast<u8 *>(kmalloc(n_tx + n_rx, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, txbuf, n_tx);
	struct spi_transfer x[2] = {};
	x[0].tx_buf = buf;
	x[0].len = n_tx;
	x[1].rx_buf = buf + n_tx;
	x[1].len = n_rx;
	int ret = spi_sync_transfer(spi, x, 2);
	if (!ret)
		memcpy(rxbuf, buf + n_tx, n_rx);
	kfree(buf);
	return ret;
}
