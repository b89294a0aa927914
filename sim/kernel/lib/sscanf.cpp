// The kernel's sscanf, for the conversions the modules use: literal text,
// white space (any run of it, or none, in the input), %u, %d and %%. Number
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

// Decimal digits from s; the value wraps as the kernel's simple_strtoull does.
unsigned long long parse_digits(const char *s, const char **end)
{
	unsigned long long v = 0;
	while (isdigit((unsigned char)*s))
		v = v * 10 + (unsigned long long)(*s++ - '0');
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
		if (conv != 'u' && conv != 'd') {
			WARN(1, "sscanf: conversion %%%c not supported", conv);
			break;
		}
		str = skip_spaces(str);
		bool negative = conv == 'd' && *str == '-';
		const char *digits = negative ? str + 1 : str;
		if (!isdigit((unsigned char)*digits))
			break;
		unsigned long long v = parse_digits(digits, &str);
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
