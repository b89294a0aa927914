// Integer square roots, rounded down, digit by digit in base 4.
#include <linux/int_sqrt.h>

namespace {

template <typename T> T isqrt(T x)
{
	if (x <= 1)
		return x;
	T root = 0, bit = (T)1 << (sizeof(T) * 8 - 2);
	while (bit > x)
		bit >>= 2;
	while (bit) {
		if (x >= root + bit) {
			x -= root + bit;
			root = (root >> 1) + bit;
		} else {
			root >>= 1;
		}
		bit >>= 2;
	}
	return root;
}

} // namespace

unsigned long int_sqrt(unsigned long x)
{
	return isqrt(x);
}

u32 int_sqrt64(u64 x)
{
	return (u32)isqrt(x);
}
