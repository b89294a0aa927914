// What a register map holds, and how its buses plug in.
#pragma once

#include <linux/mutex.h>
#include <linux/regmap.h>
#include <linux/spinlock.h>

namespace vesk::regmap {

// A bus's accesses to one register, and optionally to a run of them in one
// transfer (values in the map's native width).
struct Ops {
	int (*read)(void *context, unsigned int reg, unsigned int *val);
	int (*write)(void *context, unsigned int reg, unsigned int val);
	int (*raw_read)(void *context, unsigned int reg, void *val, size_t count);
	int (*raw_write)(void *context, unsigned int reg, const void *val, size_t count);
	void (*free_context)(void *context) = nullptr;
};

// A map for dev after the config's checks; ERR_PTR on failure. The caller
// owns context until the map exists, then the map frees it (free_context).
struct regmap *create(struct device *dev, const struct regmap_config *config, const Ops &ops, void *context);
// Ties a map (or an error) to dev's resources.
struct regmap *devm_add(struct device *dev, struct regmap *map);

} // namespace vesk::regmap

struct regmap {
	struct device *dev = nullptr;
	const char *name = nullptr;
	int reg_bits = 0;
	int val_bits = 0;
	int val_bytes = 0;
	int reg_stride = 1;
	unsigned int max_register = 0;
	bool max_register_is_set = false;
	bool (*readable_reg)(struct device *dev, unsigned int reg) = nullptr;
	bool (*writeable_reg)(struct device *dev, unsigned int reg) = nullptr;
	vesk::regmap::Ops ops{};
	void *context = nullptr;
	// A map whose config does the accesses.
	int (*config_read)(void *context, unsigned int reg, unsigned int *val) = nullptr;
	int (*config_write)(void *context, unsigned int reg, unsigned int val) = nullptr;
	void *config_context = nullptr;

	bool fast_io = false;
	bool no_lock = false;
	struct mutex mutex {};
	spinlock_t spinlock{};
	unsigned long spin_flags = 0;

	void lock();
	void unlock();
};
