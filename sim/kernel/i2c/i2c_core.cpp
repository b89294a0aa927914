// The I2C bus: adapters (numbered by their "i2cN" alias, else after the
// highest alias), the clients made from an adapter's device-tree children,
// and drivers matched by OF compatible or by id table.
#include <linux/i2c.h>

#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/of_irq.h>
#include <linux/property.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// Per-kernel bookkeeping for the bus, reached through area(). Its destructor frees any client
// structs still listed in clients, which are the ones whose device release never ran.
struct I2cArea : vesk::Area {
	// Keyed by adap->nr. add_numbered claims the key before registering, so two adapters never
	// share a number.
	std::map<int, i2c_adapter *> adapters; // by bus number
	// Set false by register_adapter and true by the adapter's device release. i2c_del_adapter
	// reads it right after device_unregister to see whether the last reference has gone.
	std::map<i2c_adapter *, bool> released; // adapters whose device went away
	// Filled by i2c_new_client_device and emptied by i2c_client_dev_release. Removing the entry
	// there keeps the destructor from freeing a client twice.
	std::set<i2c_client *> clients;         // not released yet
	~I2cArea() override
	{
		for (i2c_client *c : clients)
			kfree(c);
	}
};

I2cArea &area()
{
	return vesk::Kernel::get().area<I2cArea>();
}

// Only clients are matched. The driver's OF compatible table is tried first, then the client name
// is compared with the driver's id table.
int i2c_device_match(struct device *dev, const struct device_driver *drv)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	if (of_driver_match_device(dev, drv))
		return 1;
	return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

// When no irq was given, the first probe reads it from the node's "interrupts" property.
// -EPROBE_DEFER is passed up so the probe is retried later; any other lookup failure leaves irq at
// 0.
int i2c_device_probe(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	if (!client->irq && dev->of_node && of_property_present(dev->of_node, "interrupts")) {
		int irq = of_irq_get(dev->of_node, 0);
		if (irq == -EPROBE_DEFER)
			return irq;
		client->irq = irq < 0 ? 0 : irq;
	}
	// A client made by name binds only through the id table.
	if (!driver->id_table && !of_match_device(dev->driver->of_match_table, dev))
		return -ENODEV;
	// A driver without a probe callback fails with -EINVAL instead of binding.
	return driver->probe ? driver->probe(client) : -EINVAL;
}

void i2c_device_remove(struct device *dev)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	if (driver->remove)
		driver->remove(client);
	// Restores the irq given at creation. A later probe then reads the device-tree interrupt again
	// rather than keeping the one mapped for the old binding.
	client->irq = client->init_irq;
}

void i2c_device_shutdown(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client || !dev->driver)
		return;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	if (driver->shutdown)
		driver->shutdown(client);
}

// Runs when the last reference to a client's device goes. It drops the node reference taken in
// i2c_new_client_device and unlists the client before freeing it.
void i2c_client_dev_release(struct device *dev)
{
	struct i2c_client *client = to_i2c_client(dev);
	of_node_put(dev->of_node);
	area().clients.erase(client);
	kfree(client);
}

void i2c_adapter_dev_release(struct device *dev)
{
	// Only records that the release happened. The adapter struct is not freed here.
	area().released[to_i2c_adapter(dev)] = true;
}

vesk::BootHook i2c_boot(21, [] { bus_register(&i2c_bus_type); });

// Ten-bit addresses may be 0 through 0x3ff; seven-bit ones 1 through 0x7f. For example, 0x150
// passes only with I2C_CLIENT_TEN, and 0x00 or 0x80 fail as seven-bit.
int check_addr_validity(unsigned int addr, unsigned short flags)
{
	if (flags & I2C_CLIENT_TEN)
		return addr > 0x3ff ? -EINVAL : 0;
	return (addr == 0x00 || addr > 0x7f) ? -EINVAL : 0;
}

struct AddrQuery {
	unsigned short addr;
	bool busy;
};

// Walks the adapter's child devices and flags any client at the same address value; only addr is
// compared. Returns -EBUSY when one is found.
int check_addr_busy(i2c_adapter *adap, unsigned short addr)
{
	AddrQuery q{addr, false};
	device_for_each_child(&adap->dev, &q, [](struct device *dev, void *data) {
		auto *q = static_cast<AddrQuery *>(data);
		struct i2c_client *c = i2c_verify_client(dev);
		if (c && c->addr == q->addr)
			q->busy = true;
		return 0;
	});
	return q.busy ? -EBUSY : 0;
}

// The device's type for the id table: the compatible without its vendor.
int of_modalias(struct device_node *node, char *out, size_t len)
{
	// For compatible "vnd,sensor" the type becomes "sensor". With no comma the whole string is
	// used. snprintf truncates the result to len.
	const char *compat = nullptr;
	if (of_property_read_string(node, "compatible", &compat))
		return -ENODEV;
	const char *comma = strchr(compat, ',');
	snprintf(out, len, "%s", comma ? comma + 1 : compat);
	return 0;
}

// Turns one device-tree child into a client. Each failure path clears the OF_POPULATED flag the
// caller set, so a later scan can try the node again.
void of_i2c_register_device(struct i2c_adapter *adap, struct device_node *node)
{
	struct i2c_board_info info = {};
	u32 addr;
	if (of_modalias(node, info.type, sizeof(info.type))) {
		dev_err(&adap->dev, "of_i2c: modalias failure on %pOF\n", node);
		of_node_clear_flag(node, OF_POPULATED);
		return;
	}
	if (of_property_read_u32(node, "reg", &addr)) {
		dev_err(&adap->dev, "of_i2c: invalid reg on %pOF\n", node);
		of_node_clear_flag(node, OF_POPULATED);
		return;
	}
	// Flag bits above the address are stripped into client flags. For example, I2C_TEN_BIT_ADDRESS
	// | 0x150 becomes address 0x150 with I2C_CLIENT_TEN.
	if (addr & I2C_TEN_BIT_ADDRESS) {
		addr &= ~I2C_TEN_BIT_ADDRESS;
		info.flags |= I2C_CLIENT_TEN;
	}
	if (addr & I2C_OWN_SLAVE_ADDRESS) {
		addr &= ~I2C_OWN_SLAVE_ADDRESS;
		info.flags |= I2C_CLIENT_SLAVE;
	}
	info.addr = (unsigned short)addr;
	info.of_node = node;
	info.fwnode = of_fwnode_handle(node);
	struct i2c_client *client = i2c_new_client_device(adap, &info);
	if (IS_ERR(client)) {
		dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
		of_node_clear_flag(node, OF_POPULATED);
	}
}

void of_i2c_register_devices(struct i2c_adapter *adap)
{
	struct device_node *node;
	if (!adap->dev.of_node)
		return;
	// Only available children are used. Test-and-set of OF_POPULATED skips nodes that are already
	// clients, so repeated calls create no duplicates.
	for_each_available_child_of_node(adap->dev.of_node, node) {
		if (of_node_test_and_set_flag(node, OF_POPULATED))
			continue;
		of_i2c_register_device(adap, node);
	}
}

// Expects adap->nr to be claimed in the adapters map already; add_numbered does this. On failure
// it gives that number back and drops the released entry.
int register_adapter(struct i2c_adapter *adap)
{
	if (!adap->name[0]) {
		pr_err("i2c-core: adapter has no name\n");
		return -EINVAL;
	}
	if (!adap->algo) {
		pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
		return -EINVAL;
	}
	mutex_init(&adap->bus_lock);
	adap->locked_flags = 0;
	// A zero timeout becomes HZ jiffies, which bounds how long __i2c_transfer keeps retrying.
	if (adap->timeout == 0)
		adap->timeout = HZ;
	dev_set_name(&adap->dev, "i2c-%d", adap->nr);
	adap->dev.bus = &i2c_bus_type;
	adap->dev.type = &i2c_adapter_type;
	// Recorded before device_register, so a release that happens during a failed registration
	// still finds its entry.
	area().released[adap] = false;
	int ret = device_register(&adap->dev);
	if (ret) {
		pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, ret);
		// Once device_register has been called, the device is dropped with put_device even when
		// registration failed.
		put_device(&adap->dev);
		area().adapters.erase(adap->nr);
		area().released.erase(adap);
		return ret;
	}
	dev_dbg(&adap->dev, "adapter [%s] registered\n", adap->name);
	// Clients are created only after the adapter device exists, because each client's device is
	// parented to it.
	of_i2c_register_devices(adap);
	return 0;
}

int add_numbered(struct i2c_adapter *adap)
{
	auto &list = area().adapters;
	// Returns -EBUSY when the number is already taken. Otherwise the slot is reserved before
	// registration, and register_adapter clears it again if registration fails.
	if (list.count(adap->nr))
		return -EBUSY;
	list[adap->nr] = adap;
	return register_adapter(adap);
}

// Callback for the reverse child walk. Children that are not clients are skipped, and returning 0
// keeps the walk going.
int unregister_client(struct device *dev, void *)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (client)
		i2c_unregister_device(client);
	return 0;
}

void devm_i2c_del_adapter(void *adap)
{
	i2c_del_adapter(static_cast<struct i2c_adapter *>(adap));
}

} // namespace

const struct bus_type i2c_bus_type = {
	.name = "i2c",
	.match = i2c_device_match,
	.probe = i2c_device_probe,
	.remove = i2c_device_remove,
	.shutdown = i2c_device_shutdown,
};

const struct device_type i2c_adapter_type = {
	.name = "i2c_adapter",
	.release = i2c_adapter_dev_release,
};

const struct device_type i2c_client_type = {
	.name = "i2c_client",
	.release = i2c_client_dev_release,
};

// The device type pointer is what tells a client from an adapter, since both sit on the same bus.
struct i2c_client *i2c_verify_client(struct device *dev)
{
	return (dev && dev->type == &i2c_client_type) ? to_i2c_client(dev) : nullptr;
}

struct i2c_adapter *i2c_verify_adapter(struct device *dev)
{
	return (dev && dev->type == &i2c_adapter_type) ? to_i2c_adapter(dev) : nullptr;
}

// An "i2cN" alias on the adapter's node fixes its number to N. Without one, numbering starts just
// past the highest alias and moves up past taken numbers. For example, with aliases i2c0 and i2c2
// the adapter gets 3, or 4 if 3 is in use.
int i2c_add_adapter(struct i2c_adapter *adap)
{
	struct device_node *np = adap->dev.of_node;
	if (np) {
		int id = of_alias_get_id(np, "i2c");
		if (id >= 0) {
			adap->nr = id;
			return add_numbered(adap);
		}
	}
	// Buses without an alias come after the highest alias.
	int nr = of_alias_get_highest_id("i2c") + 1;
	if (nr < 0)
		nr = 0;
	while (area().adapters.count(nr))
		nr++;
	adap->nr = nr;
	return add_numbered(adap);
}

int i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
	// A number of -1 asks for one to be chosen as i2c_add_adapter does.
	if (adap->nr == -1)
		return i2c_add_adapter(adap);
	return add_numbered(adap);
}

int devm_i2c_add_adapter(struct device *dev, struct i2c_adapter *adap)
{
	int ret = i2c_add_adapter(adap);
	if (ret)
		return ret;
	// Once recorded, the adapter is deleted when dev is unbound. If the action can't be recorded,
	// devm_add_action_or_reset deletes the adapter at once and returns the error.
	return devm_add_action_or_reset(dev, devm_i2c_del_adapter, adap);
}

void i2c_del_adapter(struct i2c_adapter *adap)
{
	auto &list = area().adapters;
	auto it = list.find(adap->nr);
	// Only the adapter registered under its own number is deleted; anything else is ignored.
	if (it == list.end() || it->second != adap) {
		pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
		return;
	}
	// Clients are unregistered newest first, before the adapter device they are parented to goes
	// away.
	device_for_each_child_reverse(&adap->dev, nullptr, unregister_client);
	device_unregister(&adap->dev);
	// The kernel waits here until the last reference is gone; one that never
	// goes would hang it.
	if (!area().released[adap])
		vesk::report_bug("warning", std::string("i2c adapter ") + adap->name +
						    " is still referenced when deleted");
	area().released.erase(adap);
	list.erase(it);
	// Zeroes the embedded device, so a later add starts from a blank device struct.
	memset(&adap->dev, 0, sizeof(adap->dev));
}

// Returns null for an unknown number or when the owner module can't be pinned. Otherwise it holds
// a module reference and a device reference, and the caller gives both back with i2c_put_adapter.
struct i2c_adapter *i2c_get_adapter(int nr)
{
	auto &list = area().adapters;
	auto it = list.find(nr);
	if (it == list.end())
		return nullptr;
	struct i2c_adapter *adap = it->second;
	if (!try_module_get(adap->owner))
		return nullptr;
	get_device(&adap->dev);
	return adap;
}

void i2c_put_adapter(struct i2c_adapter *adap)
{
	if (!adap)
		return;
	module_put(adap->owner);
	put_device(&adap->dev);
}

struct i2c_adapter *of_find_i2c_adapter_by_node(struct device_node *node)
{
	struct device *dev = bus_find_device_by_of_node(&i2c_bus_type, node);
	if (!dev)
		return nullptr;
	// The lookup returns a referenced device. If it is not an adapter, that reference is dropped
	// here; otherwise the caller owns it.
	struct i2c_adapter *adap = i2c_verify_adapter(dev);
	if (!adap)
		put_device(dev);
	return adap;
}

struct i2c_client *of_find_i2c_device_by_node(struct device_node *node)
{
	struct device *dev = bus_find_device_by_of_node(&i2c_bus_type, node);
	if (!dev)
		return nullptr;
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		put_device(dev);
	return client;
}

struct i2c_client *i2c_find_device_by_fwnode(struct fwnode_handle *fwnode)
{
	// Only device-tree fwnodes are looked up; any other fwnode yields null.
	if (IS_ERR_OR_NULL(fwnode) || !is_of_node(fwnode))
		return nullptr;
	return of_find_i2c_device_by_node(to_of_node(fwnode));
}

struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_info *info)
{
	// Checks run in order: address range, then address in use, then allocation. No memory is
	// allocated for a rejected address.
	int ret = check_addr_validity(info->addr, info->flags);
	if (ret) {
		dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n",
			(info->flags & I2C_CLIENT_TEN) ? 10 : 7, info->addr);
		return (struct i2c_client *)ERR_PTR(ret);
	}
	ret = check_addr_busy(adap, info->addr);
	if (ret) {
		dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", info->type,
			info->addr, ret);
		return (struct i2c_client *)ERR_PTR(ret);
	}
	auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
	if (!client)
		return (struct i2c_client *)ERR_PTR(-ENOMEM);
	area().clients.insert(client);
	client->adapter = adap;
	client->flags = info->flags;
	client->addr = info->addr;
	client->init_irq = info->irq;
	client->irq = info->irq;
	// The board info type becomes the client name that i2c_match_id compares with id tables.
	snprintf(client->name, sizeof(client->name), "%s", info->type);
	device_initialize(&client->dev);
	client->dev.platform_data = info->platform_data;
	client->dev.parent = &adap->dev;
	client->dev.bus = &i2c_bus_type;
	client->dev.type = &i2c_client_type;
	client->dev.of_node = of_node_get(info->of_node);
	client->dev.fwnode = info->fwnode;
	// Without dev_name, the device is named bus-address with four hex digits, and ten-bit
	// addresses carry 0xa000. For example, address 0x50 on bus 1 gives "1-0050", and ten-bit 0x150
	// gives "1-a150".
	if (info->dev_name)
		dev_set_name(&client->dev, "i2c-%s", info->dev_name);
	else
		dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap),
			     client->addr | ((client->flags & I2C_CLIENT_TEN) ? 0xa000 : 0));
	ret = device_add(&client->dev);
	if (ret) {
		dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
			client->addr, ret);
		// After device_initialize, a failed add is undone with put_device. That reaches
		// i2c_client_dev_release, which frees the client and its node reference.
		put_device(&client->dev);
		return (struct i2c_client *)ERR_PTR(ret);
	}
	dev_dbg(&adap->dev, "client [%s] registered with bus id %s\n", client->name, dev_name(&client->dev));
	return client;
}

void i2c_unregister_device(struct i2c_client *client)
{
	if (IS_ERR_OR_NULL(client))
		return;
	// Clearing OF_POPULATED lets of_i2c_register_devices create a client for this node again
	// later.
	if (client->dev.of_node)
		of_node_clear_flag(client->dev.of_node, OF_POPULATED);
	device_unregister(&client->dev);
}

const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client)
{
	if (!id || !client)
		return nullptr;
	// The id table ends at an entry with an empty name. The first exact name match wins.
	for (; id->name[0]; id++)
		if (!strcmp(client->name, id->name))
			return id;
	return nullptr;
}

const struct i2c_device_id *i2c_client_get_device_id(const struct i2c_client *client)
{
	if (!client->dev.driver)
		return nullptr;
	return i2c_match_id(to_i2c_driver(client->dev.driver)->id_table, client);
}

const void *i2c_get_match_data(const struct i2c_client *client)
{
	// OF match data wins. The id table's driver_data is used only when none exists and a driver is
	// bound.
	const void *data = device_get_match_data(&client->dev);
	if (data || !client->dev.driver)
		return data;
	const struct i2c_device_id *id = i2c_client_get_device_id(client);
	return id ? (const void *)id->driver_data : nullptr;
}

int i2c_register_driver(struct module *owner, struct i2c_driver *driver)
{
	driver->driver.owner = owner;
	driver->driver.bus = &i2c_bus_type;
	// Registering on the bus lets the driver core try this driver against existing clients through
	// i2c_device_match.
	int ret = driver_register(&driver->driver);
	if (ret)
		return ret;
	pr_debug("i2c-core: driver [%s] registered\n", driver->driver.name);
	return 0;
}

void i2c_del_driver(struct i2c_driver *driver)
{
	driver_unregister(&driver->driver);
	pr_debug("i2c-core: driver [%s] unregistered\n", driver->driver.name);
}
