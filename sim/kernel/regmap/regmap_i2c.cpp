// Register maps over I2C: the register number goes out first (big-endian),
// then the values; a read is a write of the number and a read with a repeated
// start. Runs of registers go as one message, the device advancing its
// address pointer itself.
#include <linux/i2c.h>
#include <linux/regmap.h>
#include <linux/slab.h>

#include "regmap_internal.h"

namespace {

// Widths are in bytes, 1 or 2, as checked in regmap_init_i2c; val_little is set only for
// little-endian values, so the default is big-endian.
struct I2cContext {
	struct i2c_client *client;
	int reg_bytes;
	int val_bytes;
	bool val_little;
};

size_t put_reg(const I2cContext *ctx, u8 *out, unsigned int reg)
{
	// A 16-bit register goes high byte first: 0x1234 is sent as 0x12 then 0x34.
	if (ctx->reg_bytes == 2) {
		out[0] = (u8)(reg >> 8);
		out[1] = (u8)reg;
		return 2;
	}
	out[0] = (u8)reg;
	return 1;
}

void put_val(const I2cContext *ctx, u8 *out, unsigned int val)
{
	if (ctx->val_bytes == 1) {
		out[0] = (u8)val;
	} else if (ctx->val_little) {
		out[0] = (u8)val;
		out[1] = (u8)(val >> 8);
	} else {
		out[0] = (u8)(val >> 8);
		out[1] = (u8)val;
	}
}

unsigned int get_val(const I2cContext *ctx, const u8 *in)
{
	if (ctx->val_bytes == 1)
		return in[0];
	return ctx->val_little ? (unsigned int)(in[0] | in[1] << 8) : (unsigned int)(in[0] << 8 | in[1]);
}

int i2c_raw_read(void *context, unsigned int reg, void *val, size_t count)
{
	auto *ctx = static_cast<I2cContext *>(context);
	size_t len = count * (size_t)ctx->val_bytes;
	// An i2c_msg length is 16 bits, so a longer run is refused.
	if (len > 0xffff)
		return -EINVAL;
	u8 addr[2];
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	// One transfer with two messages: the register number is written, then count values are read
	// with I2C_M_RD. The client's ten-bit address flag is carried on both.
	struct i2c_msg msgs[2] = {
		{ctx->client->addr, (u16)(ctx->client->flags & I2C_M_TEN), (u16)put_reg(ctx, addr, reg), addr},
		{ctx->client->addr, (u16)((ctx->client->flags & I2C_M_TEN) | I2C_M_RD), (u16)len, buf},
	};
	int ret = i2c_transfer(ctx->client->adapter, msgs, 2);
	// Success needs both messages to complete; a positive short count becomes -EIO, while a
	// negative code passes through.
	if (ret == 2) {
		for (size_t i = 0; i < count; i++) {
			unsigned int v = get_val(ctx, buf + i * (size_t)ctx->val_bytes);
			if (ctx->val_bytes == 1)
				static_cast<u8 *>(val)[i] = (u8)v;
			else
				static_cast<u16 *>(val)[i] = (u16)v;
		}
		ret = 0;
	} else if (ret >= 0) {
		ret = -EIO;
	}
	kfree(buf);
	return ret;
}

int i2c_raw_write(void *context, unsigned int reg, const void *val, size_t count)
{
	auto *ctx = static_cast<I2cContext *>(context);
	// Room is kept for two register bytes even with 8-bit registers; n counts the bytes actually
	// used.
	size_t len = 2 + count * (size_t)ctx->val_bytes;
	if (len > 0xffff)
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	size_t n = put_reg(ctx, buf, reg);
	for (size_t i = 0; i < count; i++, n += (size_t)ctx->val_bytes) {
		unsigned int v = ctx->val_bytes == 1 ? static_cast<const u8 *>(val)[i] : static_cast<const u16 *>(val)[i];
		put_val(ctx, buf + n, v);
	}
	int ret = i2c_master_send(ctx->client, (const char *)buf, (int)n);
	kfree(buf);
	// Every byte must be sent; a short positive count becomes -EIO.
	if (ret == (int)n)
		return 0;
	return ret < 0 ? ret : -EIO;
}

int i2c_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *ctx = static_cast<I2cContext *>(context);
	u16 v = 0;
	// For a 1-byte value only the first byte of v is filled, so it is read back through a u8
	// pointer; v starts at zero.
	int ret = i2c_raw_read(context, reg, &v, 1);
	if (!ret)
		*val = ctx->val_bytes == 1 ? *reinterpret_cast<u8 *>(&v) : v;
	return ret;
}

int i2c_reg_write(void *context, unsigned int reg, unsigned int val)
{
	auto *ctx = static_cast<I2cContext *>(context);
	if (ctx->val_bytes == 1) {
		u8 v = (u8)val;
		return i2c_raw_write(context, reg, &v, 1);
	}
	u16 v = (u16)val;
	return i2c_raw_write(context, reg, &v, 1);
}

void i2c_free(void *context)
{
	kfree(context);
}

// The map frees the kzalloc'd context with kfree when it is exited.
const vesk::regmap::Ops i2c_ops = {i2c_reg_read, i2c_reg_write, i2c_raw_read, i2c_raw_write, i2c_free};

} // namespace

struct regmap *regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config)
{
	if (!i2c || !config)
		return (struct regmap *)ERR_PTR(-EINVAL);
	if ((config->reg_bits != 8 && config->reg_bits != 16) || (config->val_bits != 8 && config->val_bits != 16) ||
	    config->pad_bits)
		return (struct regmap *)ERR_PTR(-EINVAL);
	// Plain I2C transfers are needed for the combined write-and-read message.
	if (!i2c_check_functionality(i2c->adapter, I2C_FUNC_I2C))
		return (struct regmap *)ERR_PTR(-ENOTSUPP);
	auto *ctx = static_cast<I2cContext *>(kzalloc(sizeof(I2cContext), GFP_KERNEL));
	if (!ctx)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	ctx->client = i2c;
	ctx->reg_bytes = config->reg_bits / 8;
	ctx->val_bytes = config->val_bits / 8;
	ctx->val_little = config->val_format_endian == REGMAP_ENDIAN_LITTLE;
	struct regmap *map = vesk::regmap::create(&i2c->dev, config, i2c_ops, ctx);
	// create failed, so the map never took ownership of ctx and it is freed here.
	if (IS_ERR(map))
		kfree(ctx);
	return map;
}

struct regmap *devm_regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config)
{
	return vesk::regmap::devm_add(&i2c->dev, regmap_init_i2c(i2c, config));
}
