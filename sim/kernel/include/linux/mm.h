/*
 * VMA flag bits and helpers that drivers use when they map memory into user space. vma_pages gives
 * a mapping's length in pages. pgprot_writecombine and pgprot_noncached return the protection
 * unchanged, so write-combining and uncached requests make no difference here.
 */
#pragma once
#include <linux/mm_types.h>
#include <linux/types.h>

#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_IO 0x00004000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_PFNMAP 0x00000400UL

static inline void vm_flags_set(struct vm_area_struct *vma, unsigned long flags) { vma->vm_flags |= flags; }
static inline void vm_flags_clear(struct vm_area_struct *vma, unsigned long flags) { vma->vm_flags &= ~flags; }
/* E.g. a mapping 0x3000 bytes long with PAGE_SHIFT 12 gives 3 pages. */
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline pgprot_t pgprot_writecombine(pgprot_t p) { return p; }
static inline pgprot_t pgprot_noncached(pgprot_t p) { return p; }

/* pfn is a physical page number; the memory it names must be known to the machine. */
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		       unsigned long size, pgprot_t prot);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
