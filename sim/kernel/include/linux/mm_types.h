#pragma once
#include <linux/types.h>
#include <asm/page.h>

struct file;
struct vm_area_struct;

typedef struct {
	unsigned long pgprot;
} pgprot_t;

struct vm_operations_struct {
	void (*open)(struct vm_area_struct *vma);
	void (*close)(struct vm_area_struct *vma);
};

/*
 * One user mapping. vm_start..vm_end are the user addresses handed to the
 * driver; the host memory behind them is what user space gets back.
 */
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff;
	unsigned long vm_flags;
	pgprot_t vm_page_prot;
	const struct vm_operations_struct *vm_ops;
	void *vm_private_data;
	struct file *vm_file;
	void *vesk_host; /* host address of vm_start once the driver mapped it */
};
