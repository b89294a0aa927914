/*
 * Keeps one secure monitor per kernel in its SmcArea. arm_smccc_smc hands the monitor its eight
 * arguments and returns its result, or a0 of -1 with zeros when none is set.
 */
#include "lib/smccc.h"

#include "core/kernel.h"

namespace vesk {
namespace {
struct SmcArea : Area {
	SecureMonitor monitor;
};
} // namespace

void set_secure_monitor(SecureMonitor monitor)
{
	Kernel::get().area<SmcArea>().monitor = std::move(monitor);
}

} // namespace vesk

void arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
		   unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res)
{
	auto &area = vesk::Kernel::get().area<vesk::SmcArea>();
	if (!area.monitor) {
		*res = {(unsigned long)-1, 0, 0, 0};
		return;
	}
	*res = area.monitor({a0, a1, a2, a3, a4, a5, a6, a7});
}
