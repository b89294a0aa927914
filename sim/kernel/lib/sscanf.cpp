// The kernel's sscanf, for the conversions the modules use: literal text,
// white space (any run of it, or none, in the input), %u, %d, %i (0x for
// hexadecimal, a leading 0 for octal, else decimal) and %%. Number
// conversions skip leading white space, need a digit (after a '-' for %d)
// and store the value truncated to int as the kernel does; the result is the
// number of conversions made before the first mismatch.
#include <linux/kernel.h>

#include <cctype>

namespace {

const char *skip_spaces(const char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	return s;
}

// Digits of a base from s; the value wraps as the kernel's simple_strtoull does.
unsigned long long parse_digits(const char *s, const char **end, unsigned base = 10)
{
	unsigned long long v = 0;
	for (;; s++) {
		unsigned d;
		if (isdigit((unsigned char)*s))
			d = (unsigned)(*s - '0');
		else if (isxdigit((unsigned char)*s))
			d = (unsigned)(tolower((unsigned char)*s) - 'a' + 10);
		else
			break;
		if (d >= base)
			break;
		v = v * base + d;
	}
	*end = s;
	return v;
}

int scan(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		if (isspace((unsigned char)*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
			continue;
		}
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		fmt++;
		if (*fmt == '%') {
			fmt++;
			if (*str++ != '%')
				break;
			continue;
		}
		if (!*str)
			break;
		char conv = *fmt++;
		if (conv != 'u' && conv != 'd' && conv != 'i') {
			WARN(1, "sscanf: conversion %%%c not supported", conv);
			break;
		}
		str = skip_spaces(str);
		bool negative = conv != 'u' && *str == '-';
		const char *digits = negative ? str + 1 : str;
		if (!isdigit((unsigned char)*digits))
			break;
		unsigned base = 10;
		if (conv == 'i' && digits[0] == '0') {
			bool hex = (digits[1] == 'x' || digits[1] == 'X') && isxdigit((unsigned char)digits[2]);
			base = hex ? 16 : 8;
			digits += hex ? 2 : 0;
		}
		unsigned long long v = parse_digits(digits, &str, base);
		if (conv == 'u')
			*va_arg(args, unsigned int *) = (unsigned int)v;
		else
			*va_arg(args, int *) = (int)(negative ? 0 - v : v);
		num++;
	}
	return num;
}

} // namespace

int vesk_sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = scan(buf, fmt, args);
	va_end(args);
	return n;
}
