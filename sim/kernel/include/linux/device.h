/*
 * Describes the driver-model device and the calls around it. struct device links a parent, its bus
 * and bound driver, platform and driver data, firmware nodes, and a kobject for sysfs. A device
 * comes up through device_register, or device_initialize followed by device_add, and goes down
 * through device_unregister or device_del. get_device and put_device count references in between.
 * Attributes attach show and store handlers to sysfs files, and the devm_ and devres_ calls tie
 * allocations, mappings and actions to a device so they are released with it.
 */
#pragma once
#include <linux/compiler.h>
#include <linux/dev_printk.h>
#include <linux/device/bus.h>
#include <linux/device/driver.h>
#include <linux/err.h>
#include <linux/gfp.h>
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/pm.h>
#include <linux/types.h>

struct device_node;
struct fwnode_handle;
struct iommu_group;
struct attribute_group;
struct device_private;

struct device_type {
	const char *name;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

struct device {
	struct device *parent;
	struct device_private *p;
	const char *init_name;
	const struct device_type *type;
	const struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	/* dev_get_drvdata and dev_set_drvdata read and store this pointer directly, with no copy and
	   no locking. */
	void *driver_data;

	struct dev_pm_info power;

	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_limit;

	struct device_node *of_node;
	struct fwnode_handle *fwnode;

	dev_t devt;
	u32 id;

	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	struct iommu_group *iommu_group;
	struct kobject kobj; /* its directory in sysfs */
};

/* kobj is embedded in struct device, so container_of subtracts its offset to get from a kobject
   back to its device. This holds only for kobjects that live inside a struct device. */
#define kobj_to_dev(k) container_of(k, struct device, kobj)

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

/* Each form defines a variable named dev_attr_ plus the given name. For example,
   DEVICE_ATTR_RO(rate) defines dev_attr_rate, which is then passed to device_create_file or listed
   in an attribute group. */
#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)
/* Same as the RW form but with mode 0600, so only the file's owner can read and write it. */
#define DEVICE_ATTR_ADMIN_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW_MODE(_name, 0600)

int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
int device_add_group(struct device *dev, const struct attribute_group *grp);
void device_remove_group(struct device *dev, const struct attribute_group *grp);
int devm_device_add_group(struct device *dev, const struct attribute_group *grp);

void device_initialize(struct device *dev);
int device_add(struct device *dev);
int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
bool device_is_registered(struct device *dev);

__printf(2, 3) int dev_set_name(struct device *dev, const char *name, ...);
const char *dev_name(const struct device *dev);
const char *dev_driver_string(const struct device *dev);

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }
static inline struct device_node *dev_of_node(const struct device *dev) { return dev->of_node; }
struct fwnode_handle *dev_fwnode(const struct device *dev);
void device_set_node(struct device *dev, struct fwnode_handle *fwnode);
/* A device counts as IOMMU-mapped exactly when iommu_group is non-null; nothing else is checked. */
static inline bool device_iommu_mapped(struct device *dev) { return dev->iommu_group != nullptr; }
/* Bound means only that the driver pointer is set. The field is read without device_lock, so the
   answer can change right after. */
static inline bool device_is_bound(struct device *dev) { return dev->driver != nullptr; }

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, const void *data,
				 int (*match)(struct device *dev, const void *data));
struct device *device_find_child_by_name(struct device *parent, const char *name);

/* Binding. */
int device_attach(struct device *dev);
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
int device_reprobe(struct device *dev);
int device_driver_attach(const struct device_driver *drv, struct device *dev);
void device_shutdown(void);
void device_lock(struct device *dev);
void device_unlock(struct device *dev);
int device_trylock(struct device *dev);

/* Device resources, released in reverse order after remove or a failed probe. */
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
/* The release function's name is stringified into the name argument, so each resource carries the
   name of its releaser. */
#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, -1, #release)
#define devres_alloc_node(release, size, gfp, nid) __devres_alloc_node(release, size, gfp, nid, #release)
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name);
#define devm_add_action(dev, action, data) __devm_add_action(dev, action, data, #action)
/* If registering the action fails, the action runs at once on data before the error is returned,
   so the caller never undoes data by hand. On success it runs later with the device's other
   resources. For example, a registration that fails with -ENOMEM has already called action(data). */
static inline int __devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data,
					     const char *name)
{
	int ret = __devm_add_action(dev, action, data, name);
	if (ret)
		action(data);
	return ret;
}
#define devm_add_action_or_reset(dev, action, data) __devm_add_action_or_reset(dev, action, data, #action)
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
void devm_release_action(struct device *dev, void (*action)(void *), void *data);

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	/* Zeroing comes from adding __GFP_ZERO to the caller's flags, so devm_kmalloc does the
	   clearing. */
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
static inline void *devm_kmalloc_array(struct device *dev, size_t n, size_t size, gfp_t flags)
{
	/* Refuses any n whose product with size would pass SIZE_MAX. For example, with a 64-bit
	   size_t, n = 2^61 and size = 16 give nullptr instead of a small wrapped block. A size of 0
	   skips the test and asks for 0 bytes. */
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return devm_kmalloc(dev, n * size, flags);
}
static inline void *devm_kcalloc(struct device *dev, size_t n, size_t size, gfp_t flags)
{
	/* Inherits the overflow check of devm_kmalloc_array and adds zeroing through __GFP_ZERO. */
	return devm_kmalloc_array(dev, n, size, flags | __GFP_ZERO);
}
void *devm_krealloc(struct device *dev, void *ptr, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, const void *p);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp);
__printf(3, 4) char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...);
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);

/* Memory-mapped registers, device-managed (the kernel keeps these in linux/io.h). */
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);

/* Why a device waits in the deferred-probe list ("" when it does not). */
const char *vesk_deferred_probe_reason(const struct device *dev);
