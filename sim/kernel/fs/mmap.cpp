// Mappings hand user space the host memory behind the driver's pages.
#include "hooks.h"

#include <linux/errno.h>
#include <linux/mm.h>

namespace {

// The host address of vm_start follows from where addr landed; one
// mapping is one contiguous piece of host memory.
int map_host(struct vm_area_struct *vma, unsigned long addr, void *host, unsigned long size)
{
	if (!host || addr < vma->vm_start || addr + size > vma->vm_end || addr + size < addr)
		return -EINVAL;
	void *base = (char *)host - (addr - vma->vm_start);
	if (vma->vesk_host && vma->vesk_host != base)
		return -EINVAL;
	vma->vesk_host = base;
	return 0;
}

} // namespace

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t)
{
	auto &to_host = vesk::fs::hooks().phys_to_host;
	void *host = to_host ? to_host((phys_addr_t)pfn << PAGE_SHIFT, size) : nullptr;
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	return map_host(vma, addr, host, size);
}

int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		       unsigned long size, pgprot_t prot)
{
	return remap_pfn_range(vma, addr, pfn, size, prot);
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	unsigned long size = vma->vm_end - vma->vm_start;
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return map_host(vma, vma->vm_start, (char *)addr + (pgoff << PAGE_SHIFT), size);
}
