#pragma once
#include <linux/types.h>

/*
 * MMIO: an ioremap cookie decodes to the model that owns the physical
 * address. The plain accessors order like the kernel's (barrier before a
 * write, after a read); the _relaxed ones do not.
 */
void __iomem *ioremap(phys_addr_t phys, size_t size);
void __iomem *ioremap_wc(phys_addr_t phys, size_t size);
void iounmap(volatile void __iomem *addr);

u8 readb(const volatile void __iomem *addr);
u16 readw(const volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
void writeb(u8 v, volatile void __iomem *addr);
void writew(u16 v, volatile void __iomem *addr);
void writel(u32 v, volatile void __iomem *addr);
void writeq(u64 v, volatile void __iomem *addr);
u8 readb_relaxed(const volatile void __iomem *addr);
u16 readw_relaxed(const volatile void __iomem *addr);
u32 readl_relaxed(const volatile void __iomem *addr);
u64 readq_relaxed(const volatile void __iomem *addr);
void writeb_relaxed(u8 v, volatile void __iomem *addr);
void writew_relaxed(u16 v, volatile void __iomem *addr);
void writel_relaxed(u32 v, volatile void __iomem *addr);
void writeq_relaxed(u64 v, volatile void __iomem *addr);
void memcpy_fromio(void *to, const volatile void __iomem *from, size_t count);
void memcpy_toio(volatile void __iomem *to, const void *from, size_t count);
void memset_io(volatile void __iomem *addr, int value, size_t count);

void mb(void);
void rmb(void);
void wmb(void);
void dma_rmb(void);
void dma_wmb(void);

enum {
	MEMREMAP_WB = 1 << 0,
	MEMREMAP_WT = 1 << 1,
	MEMREMAP_WC = 1 << 2,
};
void *memremap(phys_addr_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
