// Requesting, freeing, enabling and disabling interrupts.
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "core/caller.h"
#include "core/module_context.h"
#include "module/leftovers.h"
#include "core/sched.h"
#include "core/task.h"
#include "irq_core.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <string>

namespace vesk::irq {
int irq_thread_main(Action *a);
}

using namespace vesk::irq;
using vesk::sched;

// Prints the text as a kernel warning and also records it as a reported bug.
static void warn(const std::string &text)
{
	printk(KERN_WARNING "%s\n", text.c_str());
	vesk::report_bug("warning", text);
}

// The handler of a shared line, called outside any real interrupt with IRQs
// off, as shared-IRQ debugging does.
static void call_for_shirq_debug(Action *a, unsigned int irq)
{
	// A thread-only action has no primary handler to call.
	if (!a->handler)
		return;
	unsigned long flags;
	local_irq_save(flags);
	{
		vesk::ModuleContext ctx(a->module);
		a->handler((int)irq, a->dev_id);
	}
	local_irq_restore(flags);
}

// A request with no primary handler is accepted only with IRQF_ONESHOT; this is the rejected case.
static bool irq_default_primary_handler_needed(irq_handler_t handler, unsigned long flags)
{
	return !handler && !(flags & IRQF_ONESHOT);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	Desc *d = desc(irq);
	if (!d)
		return -EINVAL;
	// free_irq finds an action by dev_id, so each sharer needs its own cookie.
	if ((irqflags & IRQF_SHARED) && !dev_id)
		return -EINVAL;
	if ((irqflags & IRQF_SHARED) && (irqflags & IRQF_NO_AUTOEN))
		return -EINVAL;
	if (!handler && !thread_fn)
		return -EINVAL;
	if (irq_default_primary_handler_needed(handler, irqflags)) {
		printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %u)\n",
		       devname, irq);
		return -EINVAL;
	}
	might_sleep();
	if (vesk::fault::inject(vesk::fault::Resource::IrqRequest))
		return -EBUSY;

	// A later requester must have IRQF_SHARED like the first action, a trigger that is zero or
	// equal to d->type, and the same IRQF_ONESHOT setting. Example: first SHARED|ONESHOT, second
	// SHARED: the XOR keeps ONESHOT, so -EBUSY.
	if (!d->actions.empty()) {
		Action &old = *d->actions.front();
		unsigned long mask = IRQF_SHARED | IRQF_TRIGGER_MASK | IRQF_ONESHOT;
		bool trigger_ok = !(irqflags & IRQF_TRIGGER_MASK) ||
				  (irqflags & IRQF_TRIGGER_MASK) == (d->type & IRQF_TRIGGER_MASK);
		if (!(old.flags & irqflags & IRQF_SHARED) || !trigger_ok ||
		    ((old.flags ^ irqflags) & IRQF_ONESHOT)) {
			printk(KERN_ERR "genirq: Flags mismatch irq %u. %08lx (%s) vs. %08lx (%s)\n", irq,
			       irqflags & mask, devname, old.flags & mask, old.name.c_str());
			return -EBUSY;
		}
	} else if (d->has_chip() && d->data.chip->irq_request_resources &&
		   d->data.chip->irq_request_resources(&d->data)) {
		printk(KERN_ERR "genirq: irq_chip %s did not accept the request of irq %u\n",
		       d->data.chip->name ? d->data.chip->name : "?", irq);
		return -EINVAL;
	}
	// Only the first requester sets the trigger; on failure the chip resources taken just above
	// are given back.
	if (d->actions.empty() && (irqflags & IRQF_TRIGGER_MASK)) {
		int ret = irq_set_irq_type(irq, irqflags & IRQF_TRIGGER_MASK);
		if (ret) {
			printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed\n",
			       irqflags & IRQF_TRIGGER_MASK, irq);
			if (d->has_chip() && d->data.chip->irq_release_resources)
				d->data.chip->irq_release_resources(&d->data);
			return ret;
		}
	}

	auto act = std::make_unique<Action>();
	act->desc = d;
	act->handler = handler;
	act->thread_fn = thread_fn;
	act->flags = irqflags;
	act->name = devname ? devname : "";
	act->devname = devname;
	act->dev_id = dev_id;
	act->module = vesk::current_module_token();
	Action *a = act.get();
	if (thread_fn) {
		std::string comm = "irq/" + std::to_string(irq) + "-" + act->name;
		// One task per threaded action, e.g. "irq/12-foo"; woken so it starts and blocks in
		// irq_thread_main until thread_pending is set.
		a->thread = sched().create(comm, [a] { return irq_thread_main(a); });
		sched().wake(a->thread);
	}
	// The first action resets one-shot state and enables the line (depth 0), unless IRQF_NO_AUTOEN
	// leaves depth 1 and the chip masked.
	bool first = d->actions.empty();
	d->actions.push_back(std::move(act));
	if (first) {
		d->oneshot_masked = false;
		d->threads_oneshot = 0;
		d->depth = (irqflags & IRQF_NO_AUTOEN) ? 1 : 0;
		d->replay = false;
		if (d->depth)
			chip_mask(*d);
		else
			chip_unmask(*d);
	}
	if (irqflags & IRQF_SHARED) {
		// A shared line may fire for another device at any time: the
		// handler must cope from the start.
		disable_irq(irq);
		call_for_shirq_debug(a, irq);
		enable_irq(irq);
	}
	// Lets an interrupt already pending on the new line be taken now.
	sched().switch_point();
	return 0;
}

// irq_thread_main wakes the channel d after each run, so this loop rechecks threads_active.
static void wait_for_threads(Desc *d)
{
	while (d->threads_active > 0)
		sched().block(d, -1, false);
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	Desc *d = desc(irq);
	if (!d) {
		warn("Trying to free IRQ " + std::to_string(irq) + " from IRQ context!");
		return nullptr;
	}
	// Only the first action with this cookie is removed.
	auto it = std::find_if(d->actions.begin(), d->actions.end(),
			       [dev_id](const auto &a) { return a->dev_id == dev_id; });
	if (it == d->actions.end()) {
		warn("Trying to free already-free IRQ " + std::to_string(irq));
		return nullptr;
	}
	if (sched().in_atomic())
		__might_sleep(__FILE__, __LINE__);
	std::unique_ptr<Action> act = std::move(*it);
	d->actions.erase(it);
	// With no actions left the line returns to its state before any request: depth 1, masked, chip
	// resources released.
	if (d->actions.empty()) {
		d->depth = 1;
		d->oneshot_masked = false;
		d->replay = false;
		chip_mask(*d);
		if (d->has_chip() && d->data.chip->irq_release_resources)
			d->data.chip->irq_release_resources(&d->data);
	}
	// Taken off the line first, so that no real interrupt runs beside it.
	if (act->flags & IRQF_SHARED)
		call_for_shirq_debug(act.get(), irq);
	/* Let a thread that was woken finish, then end it. */
	if (act->thread) {
		// Pending thread runs finish first; then stop ends the loop, and the caller blocks until
		// the task has exited, while act still owns the Action the task reads.
		wait_for_threads(d);
		act->stop = true;
		sched().wake_chan(&act->thread_pending, 0);
		task_struct *t = act->thread;
		while (!t->exited)
			sched().block(&t->exited, -1, false);
	}
	// The caller's own devname pointer, not a copy.
	return act->devname;
}

// Only raises depth; the dispatcher and the flow handlers skip a desc whose depth is nonzero, so
// the chip is not masked here.
void disable_irq_nosync(unsigned int irq)
{
	Desc *d = desc(irq);
	if (d)
		d->depth++;
}

void synchronize_irq(unsigned int irq)
{
	Desc *d = desc(irq);
	if (!d)
		return;
	// From a hard handler it returns at once, without waiting for threads.
	if (sched().hardirq)
		return; /* on one CPU no other hard handler can be running */
	might_sleep();
	wait_for_threads(d);
}

void disable_irq(unsigned int irq)
{
	might_sleep();
	disable_irq_nosync(irq);
	synchronize_irq(irq);
}

// Never waits and always reports true.
bool disable_hardirq(unsigned int irq)
{
	disable_irq_nosync(irq);
	return true;
}

void enable_irq(unsigned int irq)
{
	Desc *d = desc(irq);
	if (!d)
		return;
	if (d->depth == 0) {
		printk(KERN_WARNING "Unbalanced enable for IRQ %u\n", irq);
		vesk::report_bug("warning", "Unbalanced enable for IRQ " + std::to_string(irq));
		return;
	}
	// Disables nest: depth 2 needs two enables, the first returning here at depth 1.
	if (--d->depth)
		return;
	// While a one-shot thread is still pending the chip stays masked; irq_thread_main unmasks it
	// when the last one returns.
	if (!d->oneshot_masked)
		chip_unmask(*d);
	// Outside hard-IRQ context and with interrupts on, a switch point lets a pending interrupt be
	// delivered at once.
	if (!sched().hardirq && !sched().current()->irqs_off)
		sched().switch_point();
}

bool irq_has_action(unsigned int irq)
{
	Desc *d = desc(irq);
	return d && !d->actions.empty();
}

namespace vesk {
// Actions whose handler, or else thread_fn, lies in the module are described and then freed.
std::vector<std::string> irqs_left_by_module(const ModuleSpan &mod)
{
	std::vector<std::string> left;
	// Collected first and freed after the loop, because free_irq erases from the actions vector
	// being walked.
	std::vector<std::pair<unsigned int, void *>> doomed;
	for (auto &[irq, d] : irq::area().descs)
		for (auto &a : d->actions) {
			const void *fn = reinterpret_cast<const void *>(a->handler);
			if (!mod.contains(fn))
				fn = reinterpret_cast<const void *>(a->thread_fn);
			if (!mod.contains(fn))
				continue;
			left.push_back("IRQ " + std::to_string(irq) + " (" + a->name + ") still requested: " +
				       symbolize(fn));
			doomed.emplace_back(irq, a->dev_id);
		}
	for (auto &[irq, dev_id] : doomed)
		free_irq(irq, dev_id);
	return left;
}
} // namespace vesk
