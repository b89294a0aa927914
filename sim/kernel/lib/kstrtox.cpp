// The kernel's strict string-to-number parsers: the whole string must be
// a number, optionally followed by one newline.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/uaccess.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// Base 0 picks 16 for "0x" followed by a hex digit, 8 for a leading 0, else 10.
const char *fixup_radix(const char *s, unsigned int *base)
{
	// With an explicit base 16, a "0x" prefix is also dropped below. With base 0, "0x" followed by
	// no hex digit falls to base 8, so only the "0" is read and the parse stops at the 'x'.
	if (*base == 0) {
		if (s[0] == '0') {
			if (tolower((unsigned char)s[1]) == 'x' && isxdigit((unsigned char)s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	// For example, kstrtouint("0x1f", 16) gives 31.
	if (*base == 16 && s[0] == '0' && tolower((unsigned char)s[1]) == 'x')
		s += 2;
	return s;
}

// Reads digits of `base` from s into *acc (wrapping); returns where they end.
const char *scan_digits(const char *s, unsigned int base, unsigned long long *acc, int *digits, bool *overflow)
{
	// digits counts the characters accepted. The loop stops at the first character that is not a
	// digit of the base, such as '8' in base 8.
	for (; *s; s++, (*digits)++) {
		int c = tolower((unsigned char)*s);
		unsigned int v;
		if (c >= '0' && c <= '9')
			v = (unsigned int)(c - '0');
		else if (c >= 'a' && c <= 'f')
			v = (unsigned int)(c - 'a' + 10);
		else
			break;
		if (v >= base)
			break;
		// The test comes before the multiply: overflow is flagged when acc * base + v would pass
		// ULLONG_MAX. Scanning goes on, so the end and the digit count stay right.
		if (*acc > (ULLONG_MAX - v) / base)
			*overflow = true;
		*acc = *acc * base + v;
	}
	return s;
}

// No leading white space or sign is accepted. An empty string gives -EINVAL. "12\n" gives 12,
// while "12 " and "12\n\n" give -EINVAL. *res is written only on success.
int parse_ull(const char *s, unsigned int base, unsigned long long *res)
{
	s = fixup_radix(s, &base);
	unsigned long long acc = 0;
	int digits = 0;
	bool overflow = false;
	s = scan_digits(s, base, &acc, &digits, &overflow);
	if (!digits)
		return -EINVAL;
	if (overflow)
		return -ERANGE;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = acc;
	return 0;
}

// One leading '+' is allowed. A '-' leaves parse_ull with no digits, so it gives -EINVAL. For
// example, kstrtou8("256") gives -ERANGE.
template <typename T> int parse_unsigned(const char *s, unsigned int base, T *res, unsigned long long max)
{
	if (s[0] == '+')
		s++;
	unsigned long long v;
	int ret = parse_ull(s, base, &v);
	if (ret)
		return ret;
	if (v > max)
		return -ERANGE;
	*res = (T)v;
	return 0;
}

// A negative magnitude may reach max + 1. For s8, "-128" passes because v is 128 and 0 - v is
// -128, while "-129" gives -ERANGE. "-0" gives 0. A sign after the first one, as in "+-5" or
// "--5", gives -EINVAL.
template <typename T> int parse_signed(const char *s, unsigned int base, T *res, long long min, long long max)
{
	unsigned long long v;
	int ret;
	if (s[0] == '-') {
		ret = parse_ull(s + 1, base, &v);
		if (ret)
			return ret;
		if (v > (unsigned long long)max + 1 || (long long)(0 - v) < min)
			return -ERANGE;
		*res = (T)(0 - v);
		return 0;
	}
	if (s[0] == '+')
		s++;
	ret = parse_ull(s, base, &v);
	if (ret)
		return ret;
	if (v > (unsigned long long)max)
		return -ERANGE;
	*res = (T)v;
	return 0;
}

} // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	return parse_unsigned(s, base, res, ULLONG_MAX);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	return parse_signed(s, base, res, LLONG_MIN, LLONG_MAX);
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return parse_unsigned(s, base, res, ULONG_MAX);
}

int kstrtol(const char *s, unsigned int base, long *res)
{
	return parse_signed(s, base, res, LONG_MIN, LONG_MAX);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return parse_unsigned(s, base, res, UINT_MAX);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return parse_signed(s, base, res, INT_MIN, INT_MAX);
}

int kstrtou32(const char *s, unsigned int base, u32 *res)
{
	return parse_unsigned(s, base, res, UINT_MAX);
}

int kstrtos32(const char *s, unsigned int base, s32 *res)
{
	return parse_signed(s, base, res, INT_MIN, INT_MAX);
}

int kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return parse_unsigned(s, base, res, ULLONG_MAX);
}

int kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return parse_signed(s, base, res, LLONG_MIN, LLONG_MAX);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return parse_unsigned(s, base, res, USHRT_MAX);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return parse_signed(s, base, res, SHRT_MIN, SHRT_MAX);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return parse_unsigned(s, base, res, UCHAR_MAX);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return parse_signed(s, base, res, SCHAR_MIN, SCHAR_MAX);
}

// y/Y/t/T/1 and n/N/f/F/0 by their first character; "on" and "off".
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
		// Only the second character decides. "on" is true, "of" and "offset" are false, and "o"
		// alone is -EINVAL. The same holds for the first character elsewhere, so "yellow" and
		// "1000" are true, and an empty string is -EINVAL.
		switch (s[1]) {
		case 'n': case 'N':
			*res = true;
			return 0;
		case 'f': case 'F':
			*res = false;
			return 0;
		}
		break;
	}
	return -EINVAL;
}

namespace {

// Copies a short user string into a NUL-terminated kernel buffer.
int from_user(char (&buf)[24], const char __user *s, size_t count)
{
	// Input is cut to 23 bytes, so a longer number is parsed from its first 23 bytes. A count of 0
	// yields an empty string, which the parsers reject.
	count = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

} // namespace

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	char buf[24];
	int ret = from_user(buf, s, count);
	return ret ? ret : kstrtobool(buf, res);
}

int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res)
{
	char buf[24];
	int ret = from_user(buf, s, count);
	return ret ? ret : kstrtouint(buf, base, res);
}

int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res)
{
	char buf[24];
	int ret = from_user(buf, s, count);
	return ret ? ret : kstrtoint(buf, base, res);
}

// Never returns an error. Without digits it returns 0 and *retptr gets ptr. The base is picked as
// with base 0 in the kstrto parsers.
unsigned long long memparse(const char *ptr, char **retptr)
{
	unsigned int base = 0;
	const char *s = fixup_radix(ptr, &base);
	unsigned long long v = 0;
	int digits = 0;
	bool overflow = false;
	const char *end = scan_digits(s, base, &v, &digits, &overflow);
	if (!digits)
		end = ptr;
	// Each suffix is 1024 times the next smaller one.
	static const char suffixes[] = "kmgtpe";
	// Checking *end keeps strchr from matching the terminator of suffixes.
	if (digits && *end) {
		const char *at = strchr(suffixes, tolower((unsigned char)*end));
		if (at) {
			// The shift is 10 times the suffix's place: "4k" gives 4096 and "2M" gives 2 << 20, or
			// 2097152.
			v <<= 10 * (at - suffixes + 1);
			end++;
		}
	}
	if (retptr)
		*retptr = const_cast<char *>(end);
	return v;
}
