/*
 * Models kernel resources: address or number ranges with inclusive ends, flags whose 0x1f00 bits
 * give the type, and tree links. The request and release macros claim and return ranges of
 * iomem_resource, the exclusive form adding IORESOURCE_EXCLUSIVE, and the devm forms bind the
 * claim to a device. The inline helpers compute a range's size, type and overlap.
 */
#pragma once
#include <linux/types.h>

struct device;

struct resource {
	resource_size_t start;
	/* end is inclusive: 0x100 bytes at 0x1000 have end 0x10ff. */
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_BITS 0x000000ff
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
/* Type values are compared as a whole within IORESOURCE_TYPE_BITS. REG is 0x300, so a test of
   flags & IORESOURCE_MEM alone also matches a REG resource, while resource_type() tells them
   apart. */
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_READONLY 0x00004000
#define IORESOURCE_CACHEABLE 0x00008000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000

#define IORESOURCE_IRQ_HIGHEDGE (1 << 0)
#define IORESOURCE_IRQ_LOWEDGE (1 << 1)
#define IORESOURCE_IRQ_HIGHLEVEL (1 << 2)
#define IORESOURCE_IRQ_LOWLEVEL (1 << 3)

/* end is stored as start + size - 1. DEFINE_RES_MEM(0x1000, 0x100) gives 0x1000..0x10ff, and
   DEFINE_RES_IRQ(5) gives 5..5. A size of 0 leaves end one below start. */
#define DEFINE_RES_NAMED(_start, _size, _name, _flags) \
	{ (_start), (_start) + (_size) - 1, (_name), (_flags), 0, nullptr, nullptr, nullptr }
#define DEFINE_RES_MEM_NAMED(_start, _size, _name) DEFINE_RES_NAMED((_start), (_size), (_name), IORESOURCE_MEM)
#define DEFINE_RES_MEM(_start, _size) DEFINE_RES_MEM_NAMED((_start), (_size), nullptr)
#define DEFINE_RES_IRQ_NAMED(_irq, _name) DEFINE_RES_NAMED((_irq), 1, (_name), IORESOURCE_IRQ)
#define DEFINE_RES_IRQ(_irq) DEFINE_RES_IRQ_NAMED((_irq), nullptr)

static inline resource_size_t resource_size(const struct resource *res)
{
	/* Adds back the 1 lost to the inclusive end: 0x10ff - 0x1000 + 1 = 0x100. */
	return res->end - res->start + 1;
}
static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & IORESOURCE_TYPE_BITS;
}
static inline bool resource_overlaps(const struct resource *r1, const struct resource *r2)
{
	/* Two ranges overlap when each starts no later than the other ends. With inclusive ends,
	   0x1000..0x10ff and 0x10ff..0x11ff share one byte and overlap, while a range starting at
	   0x1100 does not. */
	return r1->start <= r2->end && r1->end >= r2->start;
}

/* The physical address space; claims of overlapping ranges conflict. */
extern struct resource iomem_resource;
extern struct resource ioport_resource;

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n);
#define devm_request_mem_region(dev, start, n, name) \
	__devm_request_region((dev), &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region((dev), &iomem_resource, (start), (n))
