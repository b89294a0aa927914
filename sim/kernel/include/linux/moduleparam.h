/*
 * Types for module parameters: a kernel_param ties a name and permissions to a kernel_param_ops,
 * whose set parses text into the storage at arg and whose get prints it back. A param_ops_<type>
 * instance exists for each standard type. module_param and its variants expand to a static
 * vesk_param_decl, paired with a vesk_modinfo of kind VESK_MODINFO_PARAM that carries it.
 */
#pragma once
/* Parameter operations; the module_param() family comes with the module registry. */
#include <linux/types.h>

struct module;
struct kernel_param;

#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen;
	char *string;
};

/* arg and str share storage: string parameters use str, every other kind uses arg. */
struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
	};
};

/* Declares the ops object and the set and get functions for one type; the helper is undefined
   right after the list. */
#define __param_ops_decl(name)                                                   \
	extern const struct kernel_param_ops param_ops_##name;                   \
	int param_set_##name(const char *val, const struct kernel_param *kp);    \
	int param_get_##name(char *buffer, const struct kernel_param *kp)
__param_ops_decl(byte);
__param_ops_decl(short);
__param_ops_decl(ushort);
__param_ops_decl(int);
__param_ops_decl(uint);
__param_ops_decl(long);
__param_ops_decl(ulong);
__param_ops_decl(ullong);
__param_ops_decl(hexint);
__param_ops_decl(charp);
__param_ops_decl(bool);
__param_ops_decl(invbool);
__param_ops_decl(string);
#undef __param_ops_decl
void param_free_charp(void *arg);
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

/* One record per parameter, handed to the loader when the module's object opens. */
struct vesk_param_decl {
	struct kernel_param kp;
	const char *type;
};

/* The initializer fills name, mod (null), ops, perm, level 0, flags 0 and arg in declaration
   order; typestr is the type's name as text, or null from module_param_cb. */
#define __VESK_PARAM(name, ops, argp, perm, typestr)                                         \
	static vesk_param_decl __vesk_param_##name = {{#name, nullptr, (ops), (u16)(perm), 0, 0, \
						       {(void *)(argp)}},                     \
						      typestr};                               \
	static vesk_modinfo __vesk_param_reg_##name(KBUILD_MODNAME, VESK_MODINFO_PARAM,      \
						    &__vesk_param_##name)

/* value must be an lvalue of the matching type, because its address becomes arg and
   param_ops_<type> reads and writes through it. */
#define module_param_named(name, value, type, perm) \
	__VESK_PARAM(name, &param_ops_##type, &(value), perm, #type)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_cb(name, ops, arg, perm) __VESK_PARAM(name, ops, arg, perm, nullptr)
#define module_param_unsafe(name, type, perm) module_param(name, type, perm)
/* desc must be a string literal, because it is pasted after the name and a colon, e.g.
   "debug:Enable debugging". */
#define MODULE_PARM_DESC(name, desc) \
	static vesk_modinfo __vesk_parmdesc_##name(KBUILD_MODNAME, VESK_MODINFO_PARAM_DESC, \
						   #name ":" desc)
