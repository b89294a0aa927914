/*
 * Declares register maps: a device's registers read and written by register number through a bus,
 * MMIO, I2C or the config's own reg_read/reg_write callbacks. A regmap_config gives the widths,
 * stride, limit, per-register predicates and cache type, and one of the init calls turns it into a
 * map; the devm forms tie the map to the device. Every read-modify-write helper below is
 * regmap_update_bits_base with a different mask, value, change pointer or force flag. The polling
 * macros wrap read_poll_timeout around regmap_read.
 */
#pragma once
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/iopoll.h>
#include <linux/types.h>

struct i2c_client;
struct clk;
struct regmap;
struct regmap_bus;

/* REGCACHE_NONE is 0, so a config left zeroed asks for no cache. */
enum regcache_type {
	REGCACHE_NONE,
	REGCACHE_RBTREE,
	REGCACHE_FLAT,
	REGCACHE_MAPLE,
};

/* DEFAULT is fixed at 0, so an endian field left unset in a zeroed config means the default. */
enum regmap_endian {
	REGMAP_ENDIAN_DEFAULT = 0,
	REGMAP_ENDIAN_BIG,
	REGMAP_ENDIAN_LITTLE,
	REGMAP_ENDIAN_NATIVE,
};

struct regmap_config {
	const char *name;

	int reg_bits;
	int reg_stride;
	int pad_bits;
	int val_bits;

	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);

	bool disable_locking;

	/* A map without a bus: these do the register accesses. */
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);

	bool fast_io;
	bool use_relaxed_mmio;

	unsigned int max_register;
	bool max_register_is_0;
	enum regcache_type cache_type;

	enum regmap_endian reg_format_endian;
	enum regmap_endian val_format_endian;
};

/* Maps. Errors come back as ERR_PTR. */
struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config);
struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config);
#define regmap_init(dev, bus, bus_context, config) __regmap_init(dev, bus, bus_context, config)
#define devm_regmap_init(dev, bus, bus_context, config) __devm_regmap_init(dev, bus, bus_context, config)

struct regmap *regmap_init_mmio_clk(struct device *dev, const char *clk_id, void __iomem *regs,
				    const struct regmap_config *config);
struct regmap *devm_regmap_init_mmio_clk(struct device *dev, const char *clk_id, void __iomem *regs,
					 const struct regmap_config *config);
/* The plain MMIO forms are the _clk forms with nullptr for clk_id, so they name no clock. */
#define regmap_init_mmio(dev, regs, config) regmap_init_mmio_clk(dev, nullptr, regs, config)
#define devm_regmap_init_mmio(dev, regs, config) devm_regmap_init_mmio_clk(dev, nullptr, regs, config)

struct regmap *regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config);
struct regmap *devm_regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config);

void regmap_exit(struct regmap *map);
/* The device-managed map of dev (the one named name, any with nullptr). */
struct regmap *dev_get_regmap(struct device *dev, const char *name);
struct device *regmap_get_device(struct regmap *map);
int regmap_get_val_bytes(struct regmap *map);
int regmap_get_max_register(struct regmap *map);
int regmap_get_reg_stride(struct regmap *map);

/* Register access: 0 or a negative errno (-EIO past max_register, -EINVAL off the stride). */
int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
/* Core of every inline helper below; change may be nullptr, and async is false in each of those
   helpers. */
int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			    bool *change, bool async, bool force);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);

/* Changes only the bits in mask to those of val, does not report the change, and leaves force
   false. */
static inline int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	return regmap_update_bits_base(map, reg, mask, val, nullptr, false, false);
}
static inline int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask,
					   unsigned int val, bool *change)
{
	return regmap_update_bits_base(map, reg, mask, val, change, false, false);
}
/* Same as regmap_update_bits except that force is true; this is the only helper here that sets it. */
static inline int regmap_write_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	return regmap_update_bits_base(map, reg, mask, val, nullptr, false, true);
}
/* mask and value are both bits, so each of those bits becomes 1; for example, bits 0x0C on a
   register holding 0x01 gives 0x0D. */
static inline int regmap_set_bits(struct regmap *map, unsigned int reg, unsigned int bits)
{
	return regmap_update_bits_base(map, reg, bits, bits, nullptr, false, false);
}
/* Value 0 under the mask; for example, bits 0x0C on 0x0F gives 0x03. */
static inline int regmap_clear_bits(struct regmap *map, unsigned int reg, unsigned int bits)
{
	return regmap_update_bits_base(map, reg, bits, 0, nullptr, false, false);
}
/* 1 when all bits are set, 0 when not, or a negative errno. */
int regmap_test_bits(struct regmap *map, unsigned int reg, unsigned int bits);

/*
 * Polls a register until cond holds, as read_poll_timeout does; a failed read
 * ends the wait with the read's error.
 */
#define regmap_read_poll_timeout(map, addr, val, cond, sleep_us, timeout_us)                      \
	({                                                                                         \
		int __ret, __tmp;                                                                  \
		__tmp = read_poll_timeout(regmap_read, __ret, __ret || (cond), sleep_us, timeout_us, \
					  false, (map), (addr), &(val));                           \
		__ret ?: __tmp;                                                                    \
	})

/* Atomic twin of the macro above. The condition is __ret || (cond), so a failed regmap_read also
   stops the loop, and __ret ?: __tmp returns that read error first; only when every read succeeded
   does the poll's own result (0, or a timeout error) come back. The false argument means the first
   read is not preceded by a delay. */
#define regmap_read_poll_timeout_atomic(map, addr, val, cond, delay_us, timeout_us)              \
	({                                                                                        \
		int __ret, __tmp;                                                                 \
		__tmp = read_poll_timeout_atomic(regmap_read, __ret, __ret || (cond), delay_us,   \
						 timeout_us, false, (map), (addr), &(val));       \
		__ret ?: __tmp;                                                                   \
	})
