// Bus addresses in "reg", translated through each parent's "ranges".
#include <linux/io.h>
#include <linux/of_address.h>

#include "of_tree.h"

/* Translates an address on np's parent bus one level up; false when untranslatable. */
static bool translate_one(device_node *bus, u64 *addr)
{
	// A node with no parent is the root, so there is no bus above it to translate through.
	if (!bus->parent)
		return true;
	int len;
	const __be32 *ranges = (const __be32 *)of_get_property(bus, "ranges", &len);
	if (!ranges)
		return false; /* no ranges: the bus is not memory-mapped */
	if (!len)
		return true;  /* empty ranges: identity */
	u32 v;
	// A missing "#address-cells" defaults to 2 and a missing "#size-cells" defaults to 1. len is
	// in bytes, and entries are counted in 4-byte cells.
	int na = of_property_read_u32(bus, "#address-cells", &v) ? 2 : (int)v;
	int ns = of_property_read_u32(bus, "#size-cells", &v) ? 1 : (int)v;
	int pna = of_n_addr_cells(bus);
	int entry = na + pna + ns;
	for (int off = 0; off + entry <= len / 4; off += entry) {
		u64 child = of_read_number(ranges + off, na);
		u64 parent = of_read_number(ranges + off + na, pna);
		u64 size = of_read_number(ranges + off + na + pna, ns);
		// With one cell each, ranges <0x0 0x40000000 0x100000> maps address 0x1000 to 0x40001000.
		// The second test, written as a difference, keeps the comparison from overflowing at the
		// top of the range.
		if (*addr >= child && *addr - child < size) {
			*addr = parent + (*addr - child);
			return true;
		}
	}
	return false;
}

u64 of_translate_address(struct device_node *np, const __be32 *in_addr)
{
	if (!np || !np->parent)
		return OF_BAD_ADDR;
	u64 addr = of_read_number(in_addr, of_n_addr_cells(np));
	// Translates level by level up to the root. A bus without a usable "ranges" makes the whole
	// address OF_BAD_ADDR.
	for (device_node *bus = np->parent; bus && bus->parent; bus = bus->parent)
		if (!translate_one(bus, &addr))
			return OF_BAD_ADDR;
	return addr;
}

const __be32 *of_get_address(struct device_node *dev, int index, u64 *size, unsigned int *flags)
{
	int len;
	const __be32 *reg = (const __be32 *)of_get_property(dev, "reg", &len);
	if (!reg || index < 0)
		return nullptr;
	int na = of_n_addr_cells(dev), ns = of_n_size_cells(dev);
	int onesize = na + ns;
	// Entry index must fit entirely inside "reg". With na 2 and ns 1, index 2 needs 36 bytes and
	// starts at cell 6.
	if ((index + 1) * onesize * 4 > len)
		return nullptr;
	const __be32 *p = reg + index * onesize;
	if (size)
		*size = of_read_number(p + na, ns);
	if (flags)
		*flags = IORESOURCE_MEM;
	return p;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	u64 size;
	const __be32 *addrp = of_get_address(dev, index, &size, nullptr);
	if (!addrp)
		return -EINVAL;
	// Only the address is translated. The size from "reg" is used as it stands.
	u64 taddr = of_translate_address(dev, addrp);
	if (taddr == OF_BAD_ADDR)
		return -EINVAL;
	const char *name = nullptr;
	of_property_read_string_index(dev, "reg-names", index, &name);
	*r = {};
	r->start = taddr;
	// The end is inclusive, so a size of 0x1000 at 0x40001000 ends at 0x40001fff.
	r->end = taddr + size - 1;
	r->flags = IORESOURCE_MEM;
	// With no matching "reg-names" entry, the node's full name labels the resource.
	r->name = name ? name : dev->full_name;
	return 0;
}

void __iomem *of_iomap(struct device_node *np, int index)
{
	struct resource res;
	if (of_address_to_resource(np, index, &res))
		return nullptr;
	return ioremap(res.start, resource_size(&res));
}

void __iomem *of_io_request_and_map(struct device_node *np, int index, const char *name)
{
	struct resource res;
	if (of_address_to_resource(np, index, &res))
		return (void __iomem *)ERR_PTR(-EINVAL);
	if (!request_mem_region(res.start, resource_size(&res), name ? name : res.name))
		return (void __iomem *)ERR_PTR(-EBUSY);
	// If the mapping fails, the region is released so it is not left reserved. Failures come back
	// as ERR_PTR values, not null.
	void __iomem *mem = ioremap(res.start, resource_size(&res));
	if (!mem) {
		release_mem_region(res.start, resource_size(&res));
		return (void __iomem *)ERR_PTR(-ENOMEM);
	}
	return mem;
}
