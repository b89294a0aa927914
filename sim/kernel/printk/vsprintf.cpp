/*
 * Formats printf-style text the way the kernel does, writing into a caller's buffer through Out,
 * which counts every character but stores only what fits, so the returned length is what the whole
 * output would need. kvsnprintf walks the format, parses flags, width, precision and a length
 * qualifier into a Spec, and hands each conversion to number, string or pointer. pointer
 * dispatches the %p extensions to helpers for addresses, byte dumps, nested formats, error names
 * and node paths. kvasprintf formats once into a 256-byte stack buffer and formats a second time
 * only when that buffer is too small.
 */
#include <linux/err.h>
#include <linux/printk.h>
#include <linux/types.h>

#include "vsprintf.h"

#include <cctype>
#include <cstring>
#include <cstdint>
#include <cstdio>

struct device_node;

// %pOF prints a node's full path, as the kernel does.
const char *vesk_of_node_path(const struct device_node *np);

namespace vesk {
namespace {

// Flag bits collected from the conversion's flag characters; SMALL selects lowercase hex digits
// and the lowercase x of a 0x prefix.
enum : unsigned {
	LEFT = 1,
	PLUS = 2,
	SPACE = 4,
	SPECIAL = 8,
	ZEROPAD = 16,
	SMALL = 32,
};

// A width or precision of -1 means the format gave none; base is set by the conversion to 8, 10 or
// 16.
struct Spec {
	unsigned flags = 0;
	int width = -1;
	int precision = -1;
	int base = 10;
};

class Out {
public:
	Out(char *buf, size_t size) : buf_(buf), size_(size) {}
	// Stores only while one byte stays free for the terminator, but always advances len_: with
	// size 4, writing "abcde" stores "abc" and leaves len_ at 5.
	void put(char c)
	{
		if (len_ + 1 < size_)
			buf_[len_] = c;
		len_++;
	}
	void put(const char *s, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			put(s[i]);
	}
	void pad(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
	// Terminates at len_, or at the last byte when the output overflowed; a size of zero writes
	// nothing at all.
	void finish()
	{
		if (size_)
			buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
	}
	size_t len() const { return len_; }
	// Room left for a nested format (%pV), and the place it writes to.
	char *tail() const { return len_ < size_ ? buf_ + len_ : nullptr; }
	size_t room() const { return len_ < size_ ? size_ - len_ : 0; }
	// Accounts for what a nested kvsnprintf wrote straight into tail(), including what it would
	// have written past the end.
	void skip(size_t n) { len_ += n; }

private:
	char *buf_;
	size_t size_;
	size_t len_ = 0;
};

// Example %#08x of 255: digits "ff" give n 2 and precision 2, width 8-2 is 6, the 0x prefix takes
// 2 more leaving 4, so the output is "0x" then four zeros then "ff", giving "0x0000ff".
void number(Out &o, unsigned long long num, bool negative, Spec spec)
{
	const char *digits = (spec.flags & SMALL) ? "0123456789abcdef" : "0123456789ABCDEF";
	// Left justification wins over zero padding, so right-hand padding is always spaces.
	if (spec.flags & LEFT)
		spec.flags &= ~ZEROPAD;
	char sign = 0;
	if (spec.base == 10) {
		if (negative)
			sign = '-';
		else if (spec.flags & PLUS)
			sign = '+';
		else if (spec.flags & SPACE)
			sign = ' ';
	}
	bool zero = num == 0;
	bool pfx = (spec.flags & SPECIAL) && spec.base != 10;
	char tmp[24];
	int n = 0;
	do {
		tmp[n++] = digits[num % (unsigned)spec.base];
		num /= (unsigned)spec.base;
	} while (num);
	// A zero with precision 0 prints no digits at all, only padding.
	if (zero && spec.precision == 0)
		n = 0;
	int precision = spec.precision > n ? spec.precision : n;
	int width = spec.width - precision - (sign ? 1 : 0);
	if (pfx)
		width -= spec.base == 16 ? 2 : (zero ? 0 : 1);
	// Plain right justification puts the spaces before the sign and prefix.
	if (!(spec.flags & (LEFT | ZEROPAD)))
		o.pad(' ', width), width = 0;
	if (sign)
		o.put(sign);
	if (pfx) {
		if (spec.base == 16 || !zero)
			o.put('0');
		if (spec.base == 16)
			o.put((spec.flags & SMALL) ? 'x' : 'X');
	}
	// Zero padding goes after the sign and prefix, so -5 with %05d becomes "-0005".
	if (!(spec.flags & LEFT))
		o.pad((spec.flags & ZEROPAD) ? '0' : ' ', width), width = 0;
	o.pad('0', precision - n);
	while (n)
		o.put(tmp[--n]);
	// Only the left-justified case still has width left here; the other paths have set it to zero.
	o.pad(' ', width);
}

void string(Out &o, const char *s, Spec spec)
{
	if (!s)
		s = "(null)";
	// strnlen keeps a precision-limited string from being read past its cap.
	size_t n = spec.precision >= 0 ? strnlen(s, (size_t)spec.precision) : strlen(s);
	int padn = spec.width - (int)n;
	if (!(spec.flags & LEFT))
		o.pad(' ', padn);
	o.put(s, n);
	if (spec.flags & LEFT)
		o.pad(' ', padn);
}

// 0x followed by every digit of the type, as the kernel prints addresses.
void special_hex(Out &o, unsigned long long v, int bytes)
{
	Spec s;
	s.flags = SPECIAL | SMALL | ZEROPAD;
	s.base = 16;
	// Two characters for 0x plus two digits per byte: an 8-byte value always prints as 18
	// characters.
	s.width = 2 + 2 * bytes;
	number(o, v, false, s);
}

void pointer_hex(Out &o, const void *p, Spec spec)
{
	spec.flags |= SMALL | ZEROPAD;
	spec.base = 16;
	// No 0x prefix here; a width from the format replaces the default of two digits per pointer
	// byte.
	if (spec.width == -1)
		spec.width = 2 * (int)sizeof(void *);
	number(o, reinterpret_cast<uintptr_t>(p), false, spec);
}

void hex_bytes(Out &o, const unsigned char *p, Spec spec, char variant)
{
	if (!p)
		return string(o, nullptr, spec);
	char sep = variant == 'C' ? ':' : variant == 'D' ? '-' : variant == 'N' ? 0 : ' ';
	// The field width is the byte count (as in %*ph), 1 when absent and at most 64.
	int len = spec.width < 0 ? 1 : spec.width > 64 ? 64 : spec.width;
	static const char hex[] = "0123456789abcdef";
	for (int i = 0; i < len; i++) {
		if (i && sep)
			o.put(sep);
		o.put(hex[p[i] >> 4]);
		o.put(hex[p[i] & 15]);
	}
}

void node_name(Out &o, const device_node *np, Spec spec, char variant)
{
	if (!np)
		return string(o, nullptr, spec);
	const char *full = vesk_of_node_path(np);
	if (variant != 'n')
		return string(o, full, spec);
	// For %pOFn only the last path component up to any '@' is printed, done by capping precision
	// at that length: "/soc/i2c@1000" gives "i2c".
	const char *base = strrchr(full, '/');
	base = base ? base + 1 : full;
	Spec s = spec;
	s.precision = (int)strcspn(base, "@");
	string(o, base, s);
}

// fmt points just past the 'p'; returns how far the extension reaches.
const char *pointer(Out &o, const char *fmt, const void *ptr, Spec spec)
{
	switch (*fmt) {
	case 'a': {
		if (!ptr)
			return string(o, nullptr, spec), fmt + 1;
		// ptr points at the value, not at the address to print; %pad reads a dma_addr_t, %pa a
		// phys_addr_t. The 'd' is left for the caller's letter skip.
		if (fmt[1] == 'd')
			special_hex(o, *static_cast<const dma_addr_t *>(ptr), sizeof(dma_addr_t));
		else
			special_hex(o, *static_cast<const phys_addr_t *>(ptr), sizeof(phys_addr_t));
		return fmt + 1;
	}
	case 'h':
		hex_bytes(o, static_cast<const unsigned char *>(ptr), spec, fmt[1]);
		return fmt + 1;
	case 'V': {
		auto *vf = static_cast<const va_format *>(ptr);
		if (!vf)
			return string(o, nullptr, spec), fmt + 1;
		va_list va;
		// Copies the nested list so the caller's va_format stays usable; skip adds the full nested
		// length even when truncated, keeping the returned total right.
		va_copy(va, *vf->va);
		o.skip((size_t)kvsnprintf(o.tail(), o.room(), vf->fmt, va));
		va_end(va);
		return fmt + 1;
	}
	case 'e': {
		// A pointer that is not an error prints as an address; an error with a name prints the
		// name, and any other error code prints as a negative decimal.
		if (!IS_ERR(ptr))
			return pointer_hex(o, ptr, spec), fmt + 1;
		int err = (int)PTR_ERR(ptr);
		if (const char *name = errname(err))
			return string(o, name, spec), fmt + 1;
		Spec s = spec;
		s.base = 10;
		number(o, (unsigned long long)-(long long)err, true, s);
		return fmt + 1;
	}
	case 'O':
		if (fmt[1] == 'F') {
			node_name(o, static_cast<const device_node *>(ptr), spec, fmt[2]);
			// fmt+2 passes 'O' and 'F'; a variant letter after them is consumed by the caller's
			// letter skip.
			return fmt + 2;
		}
		break;
	case 'S':
	case 's':
	case 'B':
		// No symbol lookup: these print the full-width 0x address.
		special_hex(o, reinterpret_cast<uintptr_t>(ptr), sizeof(void *));
		return fmt + 1;
	default:
		break;
	}
	// %p, %px, %pK and whatever is not known: the plain address.
	pointer_hex(o, ptr, spec);
	// Returns fmt unchanged, so letters such as the x of %px or the K of %pK are skipped by the
	// caller.
	return fmt;
}

} // namespace

int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	Out o(buf, size);
	va_list ap;
	// Works on a copy, so the caller's args are left untouched for reuse.
	va_copy(ap, args);
	while (*fmt) {
		if (*fmt != '%') {
			o.put(*fmt++);
			continue;
		}
		const char *start = fmt++;
		Spec spec;
		for (;; fmt++) {
			if (*fmt == '-')
				spec.flags |= LEFT;
			else if (*fmt == '+')
				spec.flags |= PLUS;
			else if (*fmt == ' ')
				spec.flags |= SPACE;
			else if (*fmt == '#')
				spec.flags |= SPECIAL;
			else if (*fmt == '0')
				spec.flags |= ZEROPAD;
			else
				break;
		}
		if (*fmt == '*') {
			spec.width = va_arg(ap, int);
			// A negative width from * means left justification with its magnitude.
			if (spec.width < 0) {
				spec.width = -spec.width;
				spec.flags |= LEFT;
			}
			fmt++;
		} else if (isdigit((unsigned char)*fmt)) {
			spec.width = 0;
			while (isdigit((unsigned char)*fmt))
				spec.width = spec.width * 10 + (*fmt++ - '0');
		}
		if (*fmt == '.') {
			fmt++;
			spec.precision = 0;
			if (*fmt == '*') {
				spec.precision = va_arg(ap, int);
				fmt++;
			} else {
				while (isdigit((unsigned char)*fmt))
					spec.precision = spec.precision * 10 + (*fmt++ - '0');
			}
			// A negative precision from * is clamped to zero.
			if (spec.precision < 0)
				spec.precision = 0;
		}
		int qual = 0; // 'H' hh, 'h', 'l', 'L' ll, 'z', 't', 'j'
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't' ||
		    *fmt == 'j') {
			qual = *fmt++;
			// hh is folded into 'H' and ll into 'L'; 'L' alone also reads a long long, and 'Z'
			// reads as 'z'.
			if (qual == 'h' && *fmt == 'h')
				qual = 'H', fmt++;
			else if (qual == 'l' && *fmt == 'l')
				qual = 'L', fmt++;
		}
		char conv = *fmt;
		// A format ending inside a conversion is copied out as written and ends the output.
		if (!conv) {
			o.put(start, (size_t)(fmt - start));
			break;
		}
		fmt++;
		bool is_signed = false;
		switch (conv) {
		case '%':
			o.put('%');
			continue;
		case 'c': {
			char c = (char)va_arg(ap, int);
			if (!(spec.flags & LEFT))
				o.pad(' ', spec.width - 1);
			o.put(c);
			if (spec.flags & LEFT)
				o.pad(' ', spec.width - 1);
			continue;
		}
		case 's':
			string(o, va_arg(ap, const char *), spec);
			continue;
		case 'p':
			fmt = pointer(o, fmt, va_arg(ap, const void *), spec);
			// Skips every letter and digit left after the extension, so an unknown one such as %pK
			// does not leak its letters into the output.
			while (isalnum((unsigned char)*fmt))
				fmt++;
			continue;
		case 'n':
			(void)va_arg(ap, void *); // the kernel refuses to write through %n
			continue;
		case 'd':
		case 'i':
			is_signed = true;
			break;
		case 'u':
			break;
		case 'o':
			spec.base = 8;
			break;
		case 'x':
			spec.flags |= SMALL;
			spec.base = 16;
			break;
		case 'X':
			spec.base = 16;
			break;
		// No argument is consumed for an unknown conversion.
		default:
			// Not a conversion the kernel knows: print it as written.
			o.put(start, (size_t)(fmt - start));
			continue;
		}
		// u holds the argument zero-extended from its qualified width and s holds it
		// sign-extended: %hhd of 255 gives u 255 and s -1, so it prints "-1".
		unsigned long long u;
		long long s = 0;
		switch (qual) {
		case 'L':
			u = va_arg(ap, unsigned long long);
			s = (long long)u;
			break;
		case 'l':
			u = va_arg(ap, unsigned long);
			s = (long)u;
			break;
		case 'z':
		case 'Z':
			u = va_arg(ap, size_t);
			s = (ssize_t)u;
			break;
		case 't':
			u = (unsigned long long)va_arg(ap, ptrdiff_t);
			s = (long long)u;
			break;
		case 'j':
			u = va_arg(ap, uintmax_t);
			s = (intmax_t)u;
			break;
		case 'H': {
			int v = va_arg(ap, int);
			u = (unsigned char)v;
			s = (signed char)v;
			break;
		}
		case 'h': {
			int v = va_arg(ap, int);
			u = (unsigned short)v;
			s = (short)v;
			break;
		}
		default: {
			unsigned v = va_arg(ap, unsigned);
			u = v;
			s = (int)v;
			break;
		}
		}
		// Negating in unsigned arithmetic keeps the most negative long long from overflowing.
		if (is_signed && s < 0)
			number(o, (unsigned long long)0 - (unsigned long long)s, true, spec);
		else
			number(o, is_signed ? (unsigned long long)s : u, false, spec);
	}
	va_end(ap);
	o.finish();
	return (int)o.len();
}

// A 300-character result makes the first pass return 300, which does not fit in 256, so a 301-byte
// string is formatted again and cut back to 300.
std::string kvasprintf(const char *fmt, va_list args)
{
	char small[256];
	va_list ap;
	va_copy(ap, args);
	int n = kvsnprintf(small, sizeof(small), fmt, ap);
	va_end(ap);
	if (n < (int)sizeof(small))
		return std::string(small, (size_t)n);
	std::string out((size_t)n + 1, '\0');
	va_copy(ap, args);
	kvsnprintf(out.data(), out.size(), fmt, ap);
	va_end(ap);
	out.resize((size_t)n);
	return out;
}

std::string kasprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = kvasprintf(fmt, ap);
	va_end(ap);
	return s;
}

} // namespace vesk
