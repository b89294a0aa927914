/*
 * Keeps kobjects as reference-counted sysfs directories. kobject_init sets the count to one.
 * kobject_add names the object and creates its directory under the parent's directory, or under
 * the sysfs root. kobject_put at zero removes that directory, drops the parent reference and calls
 * the type's release. Attribute reads and writes reach their kobj_attribute show and store through
 * kobj_sysfs_ops. A boot hook creates /sys/kernel in the run's area, along with /sys/kernel/debug
 * and /sys/module.
 */
#include "sysfs.h"

#include "core/boot_hooks.h"
#include "core/kernel.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/slab.h>

#include <cstdarg>

struct kobject *kernel_kobj;

namespace {

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// The attribute is embedded in a kobj_attribute; a missing callback gives -EIO.
	auto *ka = container_of(attr, struct kobj_attribute, attr);
	return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *ka = container_of(attr, struct kobj_attribute, attr);
	return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

void dynamic_kobj_release(struct kobject *kobj)
{
	// Objects of this type come from kzalloc in kobject_create_and_add, so release frees the whole
	// object.
	kfree(kobj);
}

const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

int kobject_vadd(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list ap)
{
	if (!kobj || !kobj->state_initialized)
		return -EINVAL;
	// Any earlier name is freed first, so adding again under a new name does not leak it.
	kfree_const(kobj->name);
	kobj->name = kvasprintf(GFP_KERNEL, fmt, ap);
	if (!kobj->name)
		return -ENOMEM;
	// The parent reference is taken before the directory exists, so the failure path below must
	// drop it again.
	kobj->parent = parent ? kobject_get(parent) : nullptr;
	kernfs_node *dir = parent ? parent->sd : vesk::sysfs::root();
	kernfs_node *sd = vesk::sysfs::create_dir(dir, kobj->name);
	if (IS_ERR(sd)) {
		kobject_put(parent);
		kobj->parent = nullptr;
		return (int)PTR_ERR(sd);
	}
	kobj->sd = sd;
	kobj->state_in_sysfs = true;
	if (kobj->ktype && kobj->ktype->default_groups) {
		int ret = sysfs_create_groups(kobj, kobj->ktype->default_groups);
		if (ret) {
			// kobject_del undoes the directory and the parent reference, leaving the object
			// initialized but not in sysfs.
			kobject_del(kobj);
			return ret;
		}
	}
	return 0;
}

const struct kobj_type static_kobj_ktype = {
	.sysfs_ops = &kobj_sysfs_ops,
};

// /sys/kernel of one run.
struct KobjArea : vesk::Area {
	struct kobject kernel = {};
	~KobjArea() override
	{
		// Clearing kernel_kobj stops a later run from seeing a pointer into a destroyed area.
		kfree_const(kernel.name);
		kernel_kobj = nullptr;
	}
};

vesk::BootHook kernel_dir(20, [] {
	auto &a = vesk::Kernel::get().area<KobjArea>();
	kobject_init_and_add(&a.kernel, &static_kobj_ktype, nullptr, "kernel");
	kernel_kobj = &a.kernel;
	vesk::sysfs::mkdir_p("/sys/kernel/debug");
	vesk::sysfs::mkdir_p("/sys/module");
});

} // namespace

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	kobj->ktype = ktype;
	kobj->refcount = 1;
	kobj->state_initialized = true;
	kobj->state_in_sysfs = false;
	kobj->sd = nullptr;
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = kobject_vadd(kobj, parent, fmt, ap);
	va_end(ap);
	return ret;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
			 struct kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list ap;
	va_start(ap, fmt);
	int ret = kobject_vadd(kobj, parent, fmt, ap);
	va_end(ap);
	return ret;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	auto *kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	if (kobject_add(kobj, parent, "%s", name)) {
		// The count drops from one to zero, so release frees the allocation.
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

void kobject_del(struct kobject *kobj)
{
	if (!kobj || !kobj->state_in_sysfs)
		return;
	vesk::sysfs::remove(kobj->sd);
	kobj->sd = nullptr;
	kobj->state_in_sysfs = false;
	// Drops the parent reference taken in kobject_vadd.
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kobj->refcount++;
	return kobj;
}

void kobject_put(struct kobject *kobj)
{
	if (!kobj || --kobj->refcount > 0)
		return;
	kobject_del(kobj);
	// The name is read before release because release may free kobj itself (the dynamic type calls
	// kfree), and it is freed only afterwards.
	const char *name = kobj->name;
	kobj->name = nullptr;
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
	kfree_const(name);
}
