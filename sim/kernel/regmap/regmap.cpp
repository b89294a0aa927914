// Register maps: one access path for a device's registers, whether they sit
// in MMIO or behind I2C, with the kernel's range checks, read-modify-write
// and locking (a spinlock for fast I/O, else a mutex). No register cache.
#include <linux/regmap.h>

#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include "regmap_internal.h"

#include <cstring>
#include <new>

namespace {

// A register is unreadable without a read op, above a max_register that is set, or when the
// config's readable_reg rejects it; otherwise any register is readable.
bool is_readable(struct regmap *map, unsigned int reg)
{
	if (!map->ops.read)
		return false;
	if (map->max_register_is_set && reg > map->max_register)
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	return true;
}

// The same rules as is_readable, using the write op and writeable_reg.
bool is_writeable(struct regmap *map, unsigned int reg)
{
	if (!map->ops.write)
		return false;
	if (map->max_register_is_set && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	return true;
}

// Callers hold the map lock; a register failing is_readable gets -EIO, any other register gets the
// bus op's result.
int do_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (!is_readable(map, reg))
		return -EIO;
	return map->ops.read(map->context, reg, val);
}

int do_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!is_writeable(map, reg))
		return -EIO;
	return map->ops.write(map->context, reg, val);
}

// The buffer holds values of the map's width; create allows only 1, 2 or 4 bytes, so the default
// case is 4.
void put_value(const struct regmap *map, void *buf, size_t i, unsigned int v)
{
	switch (map->val_bytes) {
	case 1:
		static_cast<u8 *>(buf)[i] = (u8)v;
		break;
	case 2:
		static_cast<u16 *>(buf)[i] = (u16)v;
		break;
	default:
		static_cast<u32 *>(buf)[i] = v;
		break;
	}
}

unsigned int get_value(const struct regmap *map, const void *buf, size_t i)
{
	switch (map->val_bytes) {
	case 1:
		return static_cast<const u8 *>(buf)[i];
	case 2:
		return static_cast<const u16 *>(buf)[i];
	default:
		return static_cast<const u32 *>(buf)[i];
	}
}

// Checks each register of a run, stepping by reg_stride: reg 0x10, count 3 and stride 4 check
// 0x10, 0x14 and 0x18.
bool range_ok(struct regmap *map, unsigned int reg, size_t count, bool (*ok)(struct regmap *, unsigned int))
{
	for (size_t i = 0; i < count; i++)
		if (!ok(map, reg + (unsigned int)i * map->reg_stride))
			return false;
	return true;
}

// res holds a pointer to the map, which is destroyed when the device's resources are released.
void devm_regmap_release(struct device *, void *res)
{
	regmap_exit(*static_cast<struct regmap **>(res));
}

// A null name matches the first map found; a map without a name never matches a given name.
int dev_get_regmap_match(struct device *, void *res, void *data)
{
	struct regmap *map = *static_cast<struct regmap **>(res);
	if (!data)
		return 1;
	return map->name && !strcmp(map->name, static_cast<const char *>(data));
}

int config_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	// The context here is the map itself, as set in __regmap_init, and the call goes to the
	// config's callback with its own context.
	auto *map = static_cast<struct regmap *>(context);
	return map->config_read(map->config_context, reg, val);
}

int config_reg_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = static_cast<struct regmap *>(context);
	return map->config_write(map->config_context, reg, val);
}

} // namespace

void regmap::lock()
{
	if (no_lock)
		return;
	// Under fast_io the saved IRQ flags live in the map, which holds only while the lock is held;
	// with no_lock both lock and unlock do nothing.
	if (fast_io)
		spin_flags = __spin_lock_irqsave(&spinlock, __FILE__, __LINE__);
	else
		mutex_lock(&mutex);
}

void regmap::unlock()
{
	if (no_lock)
		return;
	if (fast_io)
		spin_unlock_irqrestore(&spinlock, spin_flags);
	else
		mutex_unlock(&mutex);
}

namespace vesk::regmap {

// Rejects a null config, any register cache and value widths other than 8, 16 and 32; on failure
// the caller still owns context. A reg_stride of 0 becomes 1, and a max_register of 0 counts as a
// limit only with max_register_is_0.
struct regmap *create(struct device *dev, const struct regmap_config *config, const Ops &ops, void *context)
{
	if (!config)
		return (struct regmap *)ERR_PTR(-EINVAL);
	if (config->cache_type != REGCACHE_NONE) {
		pr_err("regmap: register caches are not supported\n");
		return (struct regmap *)ERR_PTR(-EINVAL);
	}
	if (config->val_bits != 8 && config->val_bits != 16 && config->val_bits != 32)
		return (struct regmap *)ERR_PTR(-EINVAL);
	auto *map = new (std::nothrow) struct regmap;
	if (!map)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	map->dev = dev;
	map->name = config->name ? kstrdup_const(config->name, GFP_KERNEL) : nullptr;
	map->reg_bits = config->reg_bits;
	map->val_bits = config->val_bits;
	map->val_bytes = config->val_bits / 8;
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	map->max_register = config->max_register;
	map->max_register_is_set = config->max_register || config->max_register_is_0;
	map->readable_reg = config->readable_reg;
	map->writeable_reg = config->writeable_reg;
	map->ops = ops;
	map->context = context;
	map->fast_io = config->fast_io;
	map->no_lock = config->disable_locking;
	if (map->fast_io)
		spin_lock_init(&map->spinlock);
	else
		mutex_init(&map->mutex);
	return map;
}

struct regmap *devm_add(struct device *dev, struct regmap *map)
{
	// Errors pass through so callers can chain; when devres allocation fails the map is destroyed,
	// and its context is freed with it.
	if (IS_ERR(map))
		return map;
	auto **ptr = static_cast<struct regmap **>(devres_alloc(devm_regmap_release, sizeof(struct regmap *), GFP_KERNEL));
	if (!ptr) {
		regmap_exit(map);
		return (struct regmap *)ERR_PTR(-ENOMEM);
	}
	*ptr = map;
	devres_add(dev, ptr);
	return map;
}

} // namespace vesk::regmap

struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config)
{
	// Only maps whose config does the accesses are built this way.
	if (bus || !config || !config->reg_read || !config->reg_write)
		return (struct regmap *)ERR_PTR(-EINVAL);
	// The map is its own context, and its config fields are filled after create returns. There is
	// no free_context, so bus_context stays with the caller.
	vesk::regmap::Ops ops{config_reg_read, config_reg_write, nullptr, nullptr};
	struct regmap *map = vesk::regmap::create(dev, config, ops, nullptr);
	if (IS_ERR(map))
		return map;
	map->context = map;
	map->config_read = config->reg_read;
	map->config_write = config->reg_write;
	map->config_context = bus_context;
	return map;
}

struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config)
{
	return vesk::regmap::devm_add(dev, __regmap_init(dev, bus, bus_context, config));
}

void regmap_exit(struct regmap *map)
{
	// Accepts null and error pointers. The context is freed through the ops, and the mutex is
	// destroyed only for maps that used it.
	if (IS_ERR_OR_NULL(map))
		return;
	if (map->ops.free_context)
		map->ops.free_context(map->context);
	if (!map->fast_io)
		mutex_destroy(&map->mutex);
	kfree_const(map->name);
	delete map;
}

struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	if (!dev)
		return nullptr;
	// Finds only maps registered through devm_add.
	auto **ptr = static_cast<struct regmap **>(
		devres_find(dev, devm_regmap_release, dev_get_regmap_match, (void *)name));
	return ptr ? *ptr : nullptr;
}

struct device *regmap_get_device(struct regmap *map)
{
	return map->dev;
}

int regmap_get_val_bytes(struct regmap *map)
{
	return map->val_bytes;
}

int regmap_get_max_register(struct regmap *map)
{
	return map->max_register_is_set ? (int)map->max_register : -EINVAL;
}

int regmap_get_reg_stride(struct regmap *map)
{
	return map->reg_stride;
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	// A register not aligned to the stride gets -EINVAL before any locking.
	if (reg % map->reg_stride)
		return -EINVAL;
	map->lock();
	int ret = do_read(map, reg, val);
	map->unlock();
	return ret;
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (reg % map->reg_stride)
		return -EINVAL;
	map->lock();
	int ret = do_write(map, reg, val);
	map->unlock();
	return ret;
}

int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			    bool *change, bool, bool force)
{
	if (reg % map->reg_stride)
		return -EINVAL;
	if (change)
		*change = false;
	// The read and the write happen under one hold of the lock, so no other access comes between
	// them. Example: orig 0x5A, mask 0x0F and val 0x03 give 0x53. change stays false when nothing
	// is written or a step fails.
	map->lock();
	unsigned int orig;
	int ret = do_read(map, reg, &orig);
	if (!ret) {
		unsigned int tmp = (orig & ~mask) | (val & mask);
		// An unchanged value is not written again, unless forced.
		if (force || tmp != orig) {
			ret = do_write(map, reg, tmp);
			if (!ret && change)
				*change = true;
		}
	}
	map->unlock();
	return ret;
}

int regmap_test_bits(struct regmap *map, unsigned int reg, unsigned int bits)
{
	unsigned int val;
	int ret = regmap_read(map, reg, &val);
	if (ret)
		return ret;
	// Gives 1 when every given bit is set, 0 otherwise, and a negative code when the read fails;
	// bits of 0 always gives 1.
	return (val & bits) == bits;
}

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	if (reg % map->reg_stride || !val_count)
		return -EINVAL;
	map->lock();
	int ret = 0;
	// Every register of the run is checked before the single bus call, and the values arrive in
	// the map's native width.
	if (map->ops.raw_read) {
		// One transfer; the device's address pointer walks the registers.
		ret = range_ok(map, reg, val_count, is_readable) ?
			      map->ops.raw_read(map->context, reg, val, val_count) :
			      -EIO;
	} else {
		// Stops at the first failing register; values read before it are already stored.
		for (size_t i = 0; i < val_count && !ret; i++) {
			unsigned int v;
			ret = do_read(map, reg + (unsigned int)i * map->reg_stride, &v);
			if (!ret)
				put_value(map, val, i, v);
		}
	}
	map->unlock();
	return ret;
}

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	if (reg % map->reg_stride || !val_count)
		return -EINVAL;
	map->lock();
	int ret = 0;
	if (map->ops.raw_write) {
		ret = range_ok(map, reg, val_count, is_writeable) ?
			      map->ops.raw_write(map->context, reg, val, val_count) :
			      -EINVAL;
	} else {
		// Stops at the first failing register; registers before it have already been written.
		for (size_t i = 0; i < val_count && !ret; i++)
			ret = do_write(map, reg + (unsigned int)i * map->reg_stride, get_value(map, val, i));
	}
	map->unlock();
	return ret;
}
