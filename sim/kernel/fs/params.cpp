// The standard parameter types: parsing as the kernel's command line and
// sysfs writes do, and formatting as reads show them.
#include "params.h"

#include "sysfs.h"

#include "core/kernel.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <asm/page.h>

#include <set>
#include <string>

namespace {

// Per-run parameter state: one mutex for every module, and the charp strings this code allocated,
// freed when the run ends.
struct ParamArea : vesk::Area {
	ParamArea() { mutex_init(&lock); }
	~ParamArea() override
	{
		for (void *p : allocated)
			kfree(p);
	}
	struct mutex lock;
	// charp values this code allocated (others point into static text).
	std::set<void *> allocated;
};

ParamArea &params()
{
	return vesk::Kernel::get().area<ParamArea>();
}

template <typename T> T &arg(const struct kernel_param *kp)
{
	return *static_cast<T *>(kp->arg);
}

} // namespace

// Each standard type gets a setter that parses in base 0 straight into the variable, a getter that
// prints it with a newline bounded by PAGE_SIZE, and an ops table joining them.
#define STANDARD_PARAM(name, type, parse, format)                                   \
	int param_set_##name(const char *val, const struct kernel_param *kp)        \
	{                                                                           \
		return parse(val, 0, &arg<type>(kp));                               \
	}                                                                           \
	int param_get_##name(char *buffer, const struct kernel_param *kp)           \
	{                                                                           \
		return scnprintf(buffer, PAGE_SIZE, format "\n", arg<type>(kp));    \
	}                                                                           \
	const struct kernel_param_ops param_ops_##name = {                          \
		.set = param_set_##name,                                            \
		.get = param_get_##name,                                            \
	}

STANDARD_PARAM(byte, unsigned char, kstrtou8, "%hhu");
STANDARD_PARAM(short, short, kstrtos16, "%hi");
STANDARD_PARAM(ushort, unsigned short, kstrtou16, "%hu");
STANDARD_PARAM(int, int, kstrtoint, "%i");
STANDARD_PARAM(uint, unsigned int, kstrtouint, "%u");
STANDARD_PARAM(long, long, kstrtol, "%li");
STANDARD_PARAM(ulong, unsigned long, kstrtoul, "%lu");
STANDARD_PARAM(ullong, unsigned long long, kstrtoull, "%llu");
// The '#' adds a 0x that counts toward the width of 8, so 0x1f shows as "0x00001f".
STANDARD_PARAM(hexint, unsigned int, kstrtouint, "%#08x");

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max)
{
	unsigned int num;
	// Bounds are inclusive. A parse error or an out-of-range number leaves the variable unchanged.
	if (!val)
		return -EINVAL;
	int ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	arg<unsigned int>(kp) = num;
	return 0;
}

// A bare "name" on the command line (val null) means true.
int param_set_bool(const char *val, const struct kernel_param *kp)
{
	if (!val)
		val = "1";
	return kstrtobool(val, &arg<bool>(kp));
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", arg<bool>(kp) ? 'Y' : 'N');
}

// The NOARG flag is what lets a bare name through with val null.
const struct kernel_param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool,
	.get = param_get_bool,
};

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool v;
	// Parses into a local through a copy of kp, so the real variable is written, inverted, only
	// when parsing succeeds.
	struct kernel_param dummy = *kp;
	dummy.arg = &v;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		arg<bool>(kp) = !v;
	return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", arg<bool>(kp) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {
	.set = param_set_invbool,
	.get = param_get_invbool,
};

void param_free_charp(void *argp)
{
	char *p = *static_cast<char **>(argp);
	auto &alloc = params().allocated;
	// Only strings this code allocated are freed; a pointer into static text is just dropped, and
	// the variable is nulled either way.
	if (alloc.erase(p))
		kfree(p);
	*static_cast<char **>(argp) = nullptr;
}

// The text is kept as written, newline included.
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	const size_t maxlen = 1024;
	// strnlen stops at 1025, so a value of exactly 1024 characters is accepted and anything longer
	// fails with -ENOSPC.
	size_t len = strnlen(val, maxlen + 1);
	if (len == maxlen + 1) {
		printk(KERN_ERR "%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	char *copy = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	// The length plus one carries the terminator into the copy.
	memcpy(copy, val, len + 1);
	// The old value is freed only after the new copy exists, so -ENOMEM leaves the old string in
	// place.
	param_free_charp(kp->arg);
	params().allocated.insert(copy);
	arg<char *>(kp) = copy;
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	const char *s = arg<char *>(kp);
	return scnprintf(buffer, PAGE_SIZE, "%s\n", s ? s : "(null)");
}

const struct kernel_param_ops param_ops_charp = {
	.set = param_set_charp,
	.get = param_get_charp,
	.free = param_free_charp,
};

int param_set_string(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	// maxlen counts the terminator: with maxlen 16, up to 15 characters fit.
	if (strlen(val) + 1 > kps->maxlen) {
		printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {
	.set = param_set_string,
	.get = param_get_string,
};

void kernel_param_lock(struct module *)
{
	// The module argument is ignored; one lock serializes parameter access for all modules.
	mutex_lock(&params().lock);
}

void kernel_param_unlock(struct module *)
{
	mutex_unlock(&params().lock);
}

namespace vesk::params {

int add_file(const char *module, const struct kernel_param *kp)
{
	// A parameter with no permissions gets no sysfs file, which counts as success.
	if (!kp->perm)
		return 0;
	// Every parameter of a module goes into the same /sys/module/NAME/parameters directory,
	// created on first use.
	kernfs_node *dir = sysfs::mkdir_p(std::string("/sys/module/") + module + "/parameters");
	// kp is captured by pointer, so the parameter must stay valid as long as the file exists; a
	// missing getter reads as -EPERM.
	sysfs::ShowFn show = [kp](char *buf) -> ssize_t {
		if (!kp->ops->get)
			return -EPERM;
		kernel_param_lock(kp->mod);
		int n = kp->ops->get(buf, kp);
		kernel_param_unlock(kp->mod);
		return n;
	};
	sysfs::StoreFn store = [kp](const char *buf, size_t count) -> ssize_t {
		if (!kp->ops->set)
			return -EPERM;
		kernel_param_lock(kp->mod);
		int err = kp->ops->set(buf, kp);
		kernel_param_unlock(kp->mod);
		// On success the whole write counts as consumed; the setter's error is returned otherwise.
		return err ? err : (ssize_t)count;
	};
	return sysfs::add_file(dir, kp->name, kp->perm, std::move(show), std::move(store));
}

void remove_module(const char *module)
{
	// Removes the module's whole directory, its parameter files included.
	sysfs::remove(sysfs::find(std::string("/sys/module/") + module));
}

} // namespace vesk::params
