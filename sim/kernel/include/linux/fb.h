#pragma once
/* The uapi part (screen info, ioctl numbers, blanking levels) first. */
#include_next <linux/fb.h>
#include <linux/fs.h>
#include <linux/types.h>

struct device;
struct fb_info;

struct fb_ops {
	struct module *owner;
	ssize_t (*fb_read)(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
	ssize_t (*fb_write)(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos);
	int (*fb_mmap)(struct fb_info *info, struct vm_area_struct *vma);
	void (*fb_destroy)(struct fb_info *info);
};

/* A frame buffer device (/dev/fbN), just as far as DRM's fbdev emulation needs it. */
struct fb_info {
	int node;
	struct fb_var_screeninfo var;
	struct fb_fix_screeninfo fix;
	const struct fb_ops *fbops;
	struct device *device;
	char *screen_buffer;
	unsigned long screen_size;
	void *par;
};

int register_framebuffer(struct fb_info *fb_info);
void unregister_framebuffer(struct fb_info *fb_info);
