// The kernel's random pool stands on its own generator seeded from the run's
// seed: drawing bytes never changes the scheduler's choices.
#include <linux/random.h>

#include "core/kernel.h"

#include <cstring>
#include <random>

namespace {

struct RandomArea : vesk::Area {
	std::mt19937_64 gen{vesk::Kernel::get().config().seed ^ 0x72616e646f6d2121ull};
};

} // namespace

void get_random_bytes(void *buf, size_t len)
{
	auto &gen = vesk::Kernel::get().area<RandomArea>().gen;
	auto *p = static_cast<u8 *>(buf);
	while (len) {
		uint64_t v = gen();
		size_t n = len < sizeof(v) ? len : sizeof(v);
		memcpy(p, &v, n);
		p += n;
		len -= n;
	}
}
