/*
 * Module support where each module is one shared object: THIS_MODULE looks the module up by
 * KBUILD_MODNAME. Each module_init, module_exit and MODULE_* use expands to a static vesk_modinfo,
 * whose constructor records one fact about the module when the object's static initialisers run.
 * __COUNTER__ gives each record a unique name, so one file may use the same macro many times.
 * module_driver builds init and exit functions that register and unregister a driver, then records
 * them as the module's entry points.
 */
#pragma once
#include <linux/export.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/types.h>

struct module;

/* Each module is one shared object; its name comes from the build. */
struct module *__vesk_module(const char *name);
#define THIS_MODULE (__vesk_module(KBUILD_MODNAME))
const char *module_name(const struct module *mod);

bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void __module_get(struct module *mod);
unsigned int module_refcount(struct module *mod);

/* What a module's image tells the loader, recorded when the object is opened. */
enum vesk_modinfo_kind {
	VESK_MODINFO_INIT,
	VESK_MODINFO_EXIT,
	VESK_MODINFO_LICENSE,
	VESK_MODINFO_DESCRIPTION,
	VESK_MODINFO_AUTHOR,
	VESK_MODINFO_SOFTDEP,
	VESK_MODINFO_ALIAS,
	VESK_MODINFO_FIRMWARE,
	VESK_MODINFO_DEVICE_TABLE,
	VESK_MODINFO_PARAM,
	VESK_MODINFO_PARAM_DESC,
};

/* One record per macro use; copying and assignment are deleted, so each record exists exactly
   once. */
struct vesk_modinfo {
	vesk_modinfo(const char *modname, enum vesk_modinfo_kind kind, const void *value,
		     const char *type = nullptr);
	~vesk_modinfo();
	vesk_modinfo(const vesk_modinfo &) = delete;
	vesk_modinfo &operator=(const vesk_modinfo &) = delete;
	const char *modname;
	enum vesk_modinfo_kind kind;
	const void *value;
	const char *type;
};

/* Two levels so that __COUNTER__ expands to a number before ## pastes it; with one level the
   literal token __COUNTER__ would be pasted. */
#define __VESK_CAT2(a, b) a##b
#define __VESK_CAT(a, b) __VESK_CAT2(a, b)
/* The optional type argument is given in this file only by MODULE_DEVICE_TABLE; ##__VA_ARGS__
   drops the trailing comma when it is absent. */
#define __VESK_MODINFO(kind, value, ...)                                                    \
	static vesk_modinfo __VESK_CAT(__vesk_modinfo_, __COUNTER__)(KBUILD_MODNAME, kind, \
								  (const void *)(value), \
								  ##__VA_ARGS__)

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);
#define module_init(fn) __VESK_MODINFO(VESK_MODINFO_INIT, (initcall_t)(fn))
#define module_exit(fn) __VESK_MODINFO(VESK_MODINFO_EXIT, (exitcall_t)(fn))
#define MODULE_LICENSE(s) __VESK_MODINFO(VESK_MODINFO_LICENSE, s)
#define MODULE_DESCRIPTION(s) __VESK_MODINFO(VESK_MODINFO_DESCRIPTION, s)
#define MODULE_AUTHOR(s) __VESK_MODINFO(VESK_MODINFO_AUTHOR, s)
#define MODULE_SOFTDEP(s) __VESK_MODINFO(VESK_MODINFO_SOFTDEP, s)
#define MODULE_ALIAS(s) __VESK_MODINFO(VESK_MODINFO_ALIAS, s)
#define MODULE_FIRMWARE(s) __VESK_MODINFO(VESK_MODINFO_FIRMWARE, s)
/* Accepted and discarded, so namespaces and versions are not recorded. */
#define MODULE_IMPORT_NS(s)
#define MODULE_VERSION(s)
/* The loader derives aliases ("of:N*T*C<compatible>") from the table. */
#define MODULE_DEVICE_TABLE(type, name) __VESK_MODINFO(VESK_MODINFO_DEVICE_TABLE, &(name), #type)

/* Extra arguments go to both register and unregister after the driver's address; e.g.
   module_driver(foo, bar_register, bar_unregister) defines foo_init returning bar_register(&foo). */
#define module_driver(__driver, __register, __unregister, ...)        \
	static int __init __driver##_init(void)                       \
	{                                                             \
		return __register(&(__driver), ##__VA_ARGS__);        \
	}                                                             \
	module_init(__driver##_init);                                 \
	static void __exit __driver##_exit(void)                      \
	{                                                             \
		__unregister(&(__driver), ##__VA_ARGS__);             \
	}                                                             \
	module_exit(__driver##_exit)
