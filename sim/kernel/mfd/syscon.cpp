// System controller register maps, shared by every driver that looks up the
// same node.
#include <linux/mfd/syscon.h>

#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/regmap.h>

#include "core/kernel.h"
#include "lib/fault_inject.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// One regmap per node, created on the first lookup that may create it and kept until the kernel
// area is destroyed.
struct SysconArea : vesk::Area {
	struct Syscon {
		struct regmap *map;
		std::string name;
	};
	std::map<struct device_node *, Syscon> syscons;
	// Frees each map and drops the node reference taken when it was registered.
	~SysconArea() override
	{
		for (auto &[np, s] : syscons) {
			regmap_exit(s.map);
			of_node_put(np);
		}
	}
};

SysconArea &area()
{
	return vesk::Kernel::get().area<SysconArea>();
}

struct regmap *syscon_register(struct device_node *np)
{
	struct resource res;
	if (of_address_to_resource(np, 0, &res))
		return (struct regmap *)ERR_PTR(-ENOMEM);
	// res.end is inclusive: start 0x1000 and end 0x1fff give 0x1000 bytes.
	u64 size = res.end - res.start + 1;
	u32 width = 4;
	// An absent property leaves the default of 4 bytes.
	of_property_read_u32(np, "reg-io-width", &width);
	if (width != 1 && width != 2 && width != 4)
		return (struct regmap *)ERR_PTR(-EINVAL);
	if (size < width)
		return (struct regmap *)ERR_PTR(-EINVAL);
	void __iomem *base = ioremap(res.start, size);
	if (!base)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	char name[96];
	snprintf(name, sizeof(name), "%s@%llx", np->name, (unsigned long long)res.start);
	struct regmap_config config = {};
	config.name = name;
	config.reg_bits = 32;
	// Width 4 over 0x1000 bytes gives 32-bit values at a stride of 4, registers 0 to 0xffc.
	config.val_bits = (int)width * 8;
	config.reg_stride = (int)width;
	config.fast_io = true;
	config.max_register = (unsigned int)(size - width);
	// A map of exactly one register, size equal to width, has max_register 0; this flag marks that
	// 0 as a real limit.
	config.max_register_is_0 = config.max_register == 0;
	struct regmap *map = regmap_init_mmio(nullptr, base, &config);
	if (IS_ERR(map)) {
		iounmap(base);
		return map;
	}
	// The node reference taken here is held as the map's key until the area is destroyed.
	area().syscons[of_node_get(np)] = {map, name};
	return map;
}

struct regmap *node_get_regmap(struct device_node *np, bool create)
{
	auto &list = area().syscons;
	auto it = list.find(np);
	// A registered map is returned whatever create says, so syscon_node_to_regmap also finds a
	// node without the syscon compatible once device_node_to_regmap has registered it.
	if (it != list.end())
		return it->second.map;
	if (!create)
		return (struct regmap *)ERR_PTR(-EINVAL);
	return syscon_register(np);
}

} // namespace

struct regmap *device_node_to_regmap(struct device_node *np)
{
	return node_get_regmap(np, true);
}

struct regmap *syscon_node_to_regmap(struct device_node *np)
{
	return node_get_regmap(np, of_device_is_compatible(np, "syscon"));
}

struct regmap *syscon_regmap_lookup_by_compatible(const char *s)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, s);
	if (!np)
		return (struct regmap *)ERR_PTR(-ENODEV);
	struct regmap *map = syscon_node_to_regmap(np);
	of_node_put(np);
	return map;
}

struct regmap *syscon_regmap_lookup_by_phandle(struct device_node *np, const char *property)
{
	if (vesk::fault::inject(vesk::fault::Resource::Syscon))
		return (struct regmap *)ERR_PTR(-ENODEV);
	// With no property the node itself is used; its extra reference keeps the put below balanced.
	struct device_node *syscon_np = property ? of_parse_phandle(np, property, 0) : of_node_get(np);
	if (!syscon_np)
		return (struct regmap *)ERR_PTR(-ENODEV);
	struct regmap *map = syscon_node_to_regmap(syscon_np);
	of_node_put(syscon_np);
	return map;
}

struct regmap *syscon_regmap_lookup_by_phandle_optional(struct device_node *np, const char *property)
{
	struct regmap *map = syscon_regmap_lookup_by_phandle(np, property);
	// Every error, injected ones included, becomes a null map.
	return IS_ERR(map) ? nullptr : map;
}
