#include <linux/errno.h>
#include <linux/kernel.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace {
// The kernel's rules: one optional trailing newline, no leading space, no sign
// for unsigned types, overflow is -ERANGE.
template <typename T> int kstrto(const char *s, unsigned int base, T *res)
{
	if (!s || !*s || *s == ' ' || *s == '\t')
		return -EINVAL;
	if (std::numeric_limits<T>::is_signed) {
		char *end;
		errno = 0;
		long long v = strtoll(s, &end, (int)base);
		if (end == s || (*end && !(*end == '\n' && !end[1])))
			return -EINVAL;
		if (errno == ERANGE || v < (long long)std::numeric_limits<T>::min() ||
		    v > (long long)std::numeric_limits<T>::max())
			return -ERANGE;
		*res = (T)v;
	} else {
		if (*s == '-')
			return -EINVAL;
		if (*s == '+')
			s++;
		char *end;
		errno = 0;
		unsigned long long v = strtoull(s, &end, (int)base);
		if (end == s || (*end && !(*end == '\n' && !end[1])))
			return -EINVAL;
		if (errno == ERANGE || v > (unsigned long long)std::numeric_limits<T>::max())
			return -ERANGE;
		*res = (T)v;
	}
	return 0;
}
} // namespace

int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto(s, base, res); }
int kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrto(s, base, res); }
int kstrtol(const char *s, unsigned int base, long *res) { return kstrto(s, base, res); }
int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrto(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto(s, base, res); }
int kstrtoull(const char *s, unsigned int base, unsigned long long *res) { return kstrto(s, base, res); }

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case 't': case 'T': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case 'f': case 'F': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		if (s[1] == 'n' || s[1] == 'N') {
			*res = true;
			return 0;
		}
		if (s[1] == 'f' || s[1] == 'F') {
			*res = false;
			return 0;
		}
		break;
	}
	return -EINVAL;
}
