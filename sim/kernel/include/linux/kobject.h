/*
 * kobjects carry a name, a parent, a type whose sysfs_ops and default groups supply their
 * attributes, and a reference count. A kobject is initialised with a type before kobject_add
 * places it under a parent, or both steps are done by kobject_init_and_add. kobject_put drops a
 * reference.
 */
#pragma once
/* Just enough of kobjects to carry sysfs directories and their attributes. */
#include <linux/sysfs.h>
#include <linux/types.h>

struct kobject;

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	const struct attribute_group **default_groups;
};

struct kobject {
	const char *name;
	struct kobject *parent;
	const struct kobj_type *ktype;
	struct kernfs_node *sd;
	int refcount;
	bool state_initialized;
	bool state_in_sysfs;
};

struct kobj_attribute {
	struct attribute attr;
	/* A kobj_attribute embeds its attribute first. kobj_sysfs_ops is the sysfs_ops that routes
	   reads and writes of such attributes to show and store. */
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			 size_t count);
};

extern const struct sysfs_ops kobj_sysfs_ops;
/* /sys/kernel of the running machine. */
extern struct kobject *kernel_kobj;

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
			 struct kobject *parent, const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
void kobject_del(struct kobject *kobj);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
