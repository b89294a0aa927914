// Register maps over MMIO: the register number is the byte offset.
#include <linux/io.h>
#include <linux/regmap.h>
#include <linux/slab.h>

#include "regmap_internal.h"

namespace {

// relaxed selects the _relaxed accessors, which are chosen from the config's use_relaxed_mmio.
struct MmioContext {
	void __iomem *regs;
	int val_bytes;
	bool relaxed;
};

int mmio_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *ctx = static_cast<MmioContext *>(context);
	// The register number is added to the base as a byte offset, and the access width follows
	// val_bytes; both accessors always return 0.
	char __iomem *addr = static_cast<char __iomem *>(ctx->regs) + reg;
	switch (ctx->val_bytes) {
	case 1:
		*val = ctx->relaxed ? readb_relaxed(addr) : readb(addr);
		break;
	case 2:
		*val = ctx->relaxed ? readw_relaxed(addr) : readw(addr);
		break;
	default:
		*val = ctx->relaxed ? readl_relaxed(addr) : readl(addr);
		break;
	}
	return 0;
}

int mmio_write(void *context, unsigned int reg, unsigned int val)
{
	auto *ctx = static_cast<MmioContext *>(context);
	char __iomem *addr = static_cast<char __iomem *>(ctx->regs) + reg;
	switch (ctx->val_bytes) {
	case 1:
		ctx->relaxed ? writeb_relaxed((u8)val, addr) : writeb((u8)val, addr);
		break;
	case 2:
		ctx->relaxed ? writew_relaxed((u16)val, addr) : writew((u16)val, addr);
		break;
	default:
		ctx->relaxed ? writel_relaxed(val, addr) : writel(val, addr);
		break;
	}
	return 0;
}

void mmio_free(void *context)
{
	kfree(context);
}

// With no raw ops, bulk reads and writes go one register at a time.
const vesk::regmap::Ops mmio_ops = {mmio_read, mmio_write, nullptr, nullptr, mmio_free};

} // namespace

struct regmap *regmap_init_mmio_clk(struct device *dev, const char *clk_id, void __iomem *regs,
				    const struct regmap_config *config)
{
	// Only a null clk_id is accepted; a named clock gets -EINVAL.
	if (!config || !regs || clk_id)
		return (struct regmap *)ERR_PTR(-EINVAL);
	// A register is at least as far from the next as it is wide.
	int min_stride;
	// 8-bit maps allow a stride of 0 because create turns it into 1. For 16- and 32-bit maps a
	// stride of 0 is refused, and so is a 32-bit map with stride 2.
	switch (config->val_bits) {
	case 8:
		min_stride = 0;
		break;
	case 16:
		min_stride = 2;
		break;
	case 32:
		min_stride = 4;
		break;
	default:
		return (struct regmap *)ERR_PTR(-EINVAL);
	}
	if (config->reg_stride < min_stride)
		return (struct regmap *)ERR_PTR(-EINVAL);
	auto *ctx = static_cast<MmioContext *>(kzalloc(sizeof(MmioContext), GFP_KERNEL));
	if (!ctx)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	ctx->regs = regs;
	ctx->val_bytes = config->val_bits / 8;
	ctx->relaxed = config->use_relaxed_mmio;
	struct regmap *map = vesk::regmap::create(dev, config, mmio_ops, ctx);
	// create failed, so ctx is still owned here and is freed before the error returns.
	if (IS_ERR(map))
		kfree(ctx);
	return map;
}

struct regmap *devm_regmap_init_mmio_clk(struct device *dev, const char *clk_id, void __iomem *regs,
					 const struct regmap_config *config)
{
	return vesk::regmap::devm_add(dev, regmap_init_mmio_clk(dev, clk_id, regs, config));
}
