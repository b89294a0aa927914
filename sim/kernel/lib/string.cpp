// String helpers of lib/string.c and lib/hexdump.c that the modules use.
#include <linux/errno.h>
#include <linux/hex.h>
#include <linux/string.h>

// Tries each start position while at least strlen(s2) of the len bytes remain; an empty s2 matches
// at s1. Example: s1 "abcd", s2 "cd", len 4 compares at offsets 0, 1, 2 and returns s1 + 2.
char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	while (len >= l2) {
		len--;
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
		s1++;
	}
	return nullptr;
}

int hex_to_bin(unsigned char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	if (ch >= 'A' && ch <= 'F')
		return ch - 'A' + 10;
	return -1;
}

// count is the number of output bytes, so 2 * count characters are read; on a bad digit, bytes
// already written stay.
int hex2bin(unsigned char *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin((unsigned char)*src++);
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin((unsigned char)*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = (unsigned char)(hi << 4 | lo);
	}
	return 0;
}

ssize_t strscpy(char *dest, const char *src, size_t size)
{
	if (!size)
		return -E2BIG;
	size_t len = strnlen(src, size);
	// Truncation case. Example: size 4, src "hello" copies "hel" plus a NUL and returns -E2BIG.
	if (len == size) {
		memcpy(dest, src, size - 1);
		dest[size - 1] = '\0';
		return -E2BIG;
	}
	memcpy(dest, src, len + 1);
	return (ssize_t)len;
}
