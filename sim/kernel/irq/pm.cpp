// The IRQ side of system sleep: device IRQs stay off between the PM core's
// noirq phases, except those armed for wakeup.
#include <linux/interrupt.h>

#include "core/boot_hooks.h"
#include "core/sched.h"
#include "irq_core.h"
#include "power/power.h"

namespace vesk::irq {
namespace {
BootHook pm_hooks(20, [] {
	auto &h = pm::irq_hooks();
	h.suspend_device_irqs = [] { area().suspended = true; };
	h.resume_device_irqs = [] {
		area().suspended = false;
		for (auto &[irq, d] : area().descs) {
			d->wake_reported = false;
			if (d->masked_for_sleep) {
				d->masked_for_sleep = false;
				if (!d->depth && !d->oneshot_masked)
					chip_unmask(*d);
			}
		}
		sched().switch_point();
	};
	h.set_wake = [](unsigned int irq, bool on) { return irq_set_irq_wake(irq, on); };
});
} // namespace
} // namespace vesk::irq
