/*
 * Describes sysfs attributes and groups and declares the calls that create, update, remove, link
 * and notify them on a kobject. The __ATTR macros build attribute initialisers, and
 * ATTRIBUTE_GROUPS gathers an attrs array into a group.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/stat.h>
#include <linux/types.h>
#include <asm/page.h>

struct kobject;
struct kernfs_node;

struct attribute {
	const char *name;
	umode_t mode;
};

struct attribute_group {
	const char *name;
	/* is_visible gets the kobject, an attribute and its index in attrs, and returns a mode for it. */
	umode_t (*is_visible)(struct kobject *, struct attribute *, int);
	struct attribute **attrs;
};

struct sysfs_ops {
	ssize_t (*show)(struct kobject *, struct attribute *, char *);
	ssize_t (*store)(struct kobject *, struct attribute *, const char *, size_t);
};

/* Stringifies the name: __ATTR_RW(foo) yields name "foo", mode 0644, show foo_show and store
   foo_store. The designated .attr, .show and .store need a struct with those members. */
#define __ATTR(_name, _mode, _show, _store)                                  \
	{                                                                    \
		.attr = {.name = #_name, .mode = (umode_t)(_mode)},          \
		.show = _show, .store = _store,                              \
	}
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, NULL)
#define __ATTR_RO_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, NULL)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)
#define __ATTR_RW_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, _name##_store)
/* Write-only: mode 0200 with no show callback. */
#define __ATTR_WO(_name) __ATTR(_name, 0200, NULL, _name##_store)
/* An entry with a null name, for ending an array of attributes. */
#define __ATTR_NULL {.attr = {.name = NULL}}

#define __ATTRIBUTE_GROUPS(_name)                                            \
	static const struct attribute_group *_name##_groups[] = {            \
		&_name##_group,                                              \
		NULL,                                                        \
	}
/* Needs a foo_attrs array declared first. ATTRIBUTE_GROUPS(foo) then defines foo_group over it and
   a null-ended foo_groups list that holds that one group. */
#define ATTRIBUTE_GROUPS(_name)                                              \
	static const struct attribute_group _name##_group = {                \
		.attrs = _name##_attrs,                                      \
	};                                                                   \
	__ATTRIBUTE_GROUPS(_name)

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
int sysfs_create_files(struct kobject *kobj, const struct attribute *const *attrs);
void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attrs);
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
void sysfs_notify_dirent(struct kernfs_node *kn);
/* __printf(2, 3) lets the compiler check the format against the arguments; sysfs_emit_at starts
   writing at offset at in buf. */
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);
