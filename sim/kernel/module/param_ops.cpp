// Standard parameter types: parse on set, format on get (as sysfs shows them).
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// Parses with base 0, so "0x10", "010" and "16" are all accepted. One trailing newline is allowed,
// as a sysfs write has. Null, empty or other trailing text gives -EINVAL. An in-range parse that
// does not fit T gives -ERANGE, and *out is then untouched.
template <typename T> int parse_num(const char *val, T *out, bool is_signed)
{
	if (!val || !*val)
		return -EINVAL;
	char *end;
	errno = 0;
	if (is_signed) {
		long long v = strtoll(val, &end, 0);
		if (errno || (*end && !(*end == '\n' && !end[1])))
			return -EINVAL;
		if (v < (long long)std::numeric_limits<T>::min() || v > (long long)std::numeric_limits<T>::max())
			return -ERANGE;
		*out = (T)v;
	} else {
		// strtoull would take "-1" and wrap it to the maximum, so a leading minus is refused here.
		if (*val == '-')
			return -EINVAL;
		unsigned long long v = strtoull(val, &end, 0);
		if (errno || (*end && !(*end == '\n' && !end[1])))
			return -EINVAL;
		// For byte, "255" is stored and "256" gives -ERANGE.
		if (v > (unsigned long long)std::numeric_limits<T>::max())
			return -ERANGE;
		*out = (T)v;
	}
	return 0;
}
} // namespace

// Defines a parse-on-set and print-on-get pair plus its ops table. get writes the value and a
// newline into a buffer of up to 4096 bytes and returns the length.
#define STANDARD_PARAM(name, type, is_signed, fmt)                                         \
	static int param_set_##name##_impl(const char *val, const struct kernel_param *kp) \
	{                                                                                  \
		return parse_num<type>(val, (type *)kp->arg, is_signed);                   \
	}                                                                                  \
	static int param_get_##name##_impl(char *buf, const struct kernel_param *kp)       \
	{                                                                                  \
		return snprintf(buf, 4096, fmt "\n", *(type *)kp->arg);                    \
	}                                                                                  \
	const struct kernel_param_ops param_ops_##name = {0, param_set_##name##_impl,      \
							  param_get_##name##_impl, nullptr}

STANDARD_PARAM(byte, unsigned char, false, "%hhu");
STANDARD_PARAM(short, short, true, "%hi");
STANDARD_PARAM(ushort, unsigned short, false, "%hu");
STANDARD_PARAM(int, int, true, "%i");
STANDARD_PARAM(uint, unsigned int, false, "%u");
STANDARD_PARAM(long, long, true, "%li");
STANDARD_PARAM(ulong, unsigned long, false, "%lu");
STANDARD_PARAM(ullong, unsigned long long, false, "%llu");

int param_set_int(const char *val, const struct kernel_param *kp) { return param_ops_int.set(val, kp); }
int param_get_int(char *b, const struct kernel_param *kp) { return param_ops_int.get(b, kp); }
int param_set_uint(const char *val, const struct kernel_param *kp) { return param_ops_uint.set(val, kp); }
int param_get_uint(char *b, const struct kernel_param *kp) { return param_ops_uint.get(b, kp); }
int param_set_ulong(const char *val, const struct kernel_param *kp) { return param_ops_ulong.set(val, kp); }
int param_get_ulong(char *b, const struct kernel_param *kp) { return param_ops_ulong.get(b, kp); }

// Accepts whatever kstrtobool accepts. On error the stored value is unchanged.
int param_set_bool(const char *val, const struct kernel_param *kp)
{
	bool v;
	if (!val) /* "name" alone means true */
		val = "1";
	int err = kstrtobool(val, &v);
	if (err)
		return err;
	*(bool *)kp->arg = v;
	return 0;
}

int param_get_bool(char *buf, const struct kernel_param *kp)
{
	return snprintf(buf, 4096, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {0, param_set_bool, param_get_bool, nullptr};

// Parses into a local copy of the parameter, so a bad value leaves the target unchanged. Only
// success stores the negation: "1" stores false.
static int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool v;
	struct kernel_param dummy = *kp;
	dummy.arg = &v;
	int err = param_set_bool(val, &dummy);
	if (!err)
		*(bool *)kp->arg = !v;
	return err;
}

static int param_get_invbool(char *buf, const struct kernel_param *kp)
{
	return snprintf(buf, 4096, "%c\n", *(bool *)kp->arg ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	char *copy = kstrdup(val, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	size_t n = strlen(copy);
	// Strips one trailing newline, so writing "abc\n" to the sysfs file stores "abc".
	if (n && copy[n - 1] == '\n')
		copy[n - 1] = 0;
	*(char **)kp->arg = copy; /* the old string may be static: never freed here */
	return 0;
}

int param_get_charp(char *buf, const struct kernel_param *kp)
{
	const char *s = *(char **)kp->arg;
	return snprintf(buf, 4096, "%s\n", s ? s : "(null)");
}

const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, nullptr};

static int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	// maxlen counts the terminator: with maxlen 8, seven characters fit and eight give -ENOSPC. A
	// missing value gives -ENOSPC too.
	if (!val || strlen(val) + 1 > kps->maxlen)
		return -ENOSPC;
	strcpy(kps->string, val);
	return 0;
}

static int param_get_string(char *buf, const struct kernel_param *kp)
{
	return snprintf(buf, 4096, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};
