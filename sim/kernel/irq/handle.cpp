// Taking interrupts: hard handlers at switch points, threaded handlers in their tasks.
#include <linux/ktime.h>
#include <linux/suspend.h>
#include <linux/kernel.h>

#include "core/caller.h"
#include "core/lockdep_internal.h"
#include "core/module_context.h"
#include "core/sched.h"
#include "irq_core.h"

#include <string>

namespace vesk::irq {

namespace {

bool deliverable(const Desc &d)
{
	if (d.has_chip())
		return d.replay && !d.actions.empty() && !d.depth && !d.oneshot_masked && !d.in_progress;
	if (d.chained) {
		const Line *l = line_of(d);
		return l && !d.depth && !d.in_progress && (l->latched || l->asserted);
	}
	if (d.actions.empty() || d.depth || d.oneshot_masked || d.in_progress)
		return false;
	const Line *l = line_of(d);
	if (!l)
		return false;
	return l->latched || (d.level() && l->asserted);
}

bool oneshot(const Desc &d)
{
	return !d.actions.empty() && (d.actions.front()->flags & IRQF_ONESHOT);
}

void wake_thread(Action &a)
{
	if (a.thread_pending)
		return;
	a.thread_pending = true;
	a.desc->threads_active++;
	if (a.flags & IRQF_ONESHOT)
		a.desc->threads_oneshot++;
	sched().wake_chan(&a.thread_pending, 0);
}

// The kernel's "nobody cared" check: 99,900 of 100,000 interrupts unhandled,
// the count starting over after 100 ms without an unhandled one.
void note_unhandled(Desc &d, bool handled)
{
	if (!handled) {
		uint64_t now = sched().now();
		if (d.unhandled && now - d.last_unhandled_ns > 100 * NSEC_PER_MSEC)
			d.unhandled = 1;
		else
			d.unhandled++;
		d.last_unhandled_ns = now;
	}
	if (++d.spurious_window < 100000)
		return;
	uint64_t bad = d.unhandled;
	d.spurious_window = 0;
	d.unhandled = 0;
	if (bad <= 99900)
		return;
	std::string handlers;
	for (auto &a : d.actions)
		handlers += " " + symbolize(reinterpret_cast<const void *>(a->handler ? a->handler : a->thread_fn));
	printk(KERN_ERR "irq %u: nobody cared (try booting with the \"irqpoll\" option)\n", d.irq);
	printk(KERN_ERR "handlers:%s\n", handlers.c_str());
	printk(KERN_EMERG "Disabling IRQ #%u\n", d.irq);
	d.depth++;
	report_bug("spurious-irq", "irq " + std::to_string(d.irq) + ": nobody cared", "handlers:" + handlers);
}

} // namespace

// The actions of one interrupt, in hard-IRQ context.
void run_actions(Desc &d)
{
	d.count++;
	sched().note_irq(d.irq);
	bool mask_for_thread = oneshot(d);
	if (mask_for_thread) {
		d.oneshot_masked = true;
		chip_mask(d);
	}
	d.in_progress = true;
	Scheduler &s = sched();
	s.enter_hardirq();
	bool handled = false, woke = false;
	for (size_t i = 0; i < d.actions.size(); i++) {
		Action *a = d.actions[i].get();
		irqreturn_t ret;
		if (a->handler) {
			ModuleContext ctx(a->module);
			CallbackFrame frame = callback_enter();
			ret = a->handler((int)d.irq, a->dev_id);
			callback_exit(frame, "handler", reinterpret_cast<const void *>(a->handler), (int)d.irq);
		} else {
			ret = IRQ_WAKE_THREAD;
		}
		if ((ret & IRQ_WAKE_THREAD) && a->thread_fn) {
			wake_thread(*a);
			woke = true;
		}
		if (ret & IRQ_HANDLED)
			handled = true;
	}
	s.exit_hardirq();
	d.in_progress = false;
	if (mask_for_thread && d.threads_oneshot == 0) {
		d.oneshot_masked = false;
		if (!d.depth)
			chip_unmask(d);
	}
	if (woke && !handled) {
		// Whether anyone cared is known once the threads have run.
		d.note_after_threads = true;
		return;
	}
	note_unhandled(d, handled);
}

namespace {

void handle(Desc &d)
{
	if (d.has_chip()) {
		replay(d);
		return;
	}
	Line *l = line_of(d);
	l->latched = false;
	if (d.chained) {
		// The demultiplexer runs even while the system sleeps: the inputs
		// behind it decide whether they wake it.
		d.in_progress = true;
		sched().enter_hardirq();
		d.chained(static_cast<irq_desc *>(&d));
		sched().exit_hardirq();
		d.in_progress = false;
		return;
	}
	run_actions(d);
}

} // namespace

void dispatch()
{
	if (!Kernel::alive())
		return;
	IrqArea &a = area();
	// A line that stays asserted through its handler fires again at once. One
	// that keeps firing, handled, while no time passes would hang real
	// hardware: it is reported and disabled after as many fires as the
	// spurious check needs. Lines that raise each other count too.
	uint64_t pass = ++a.dispatch_passes;
	Desc *last = nullptr;
	unsigned long streak = 0; // fires of `last` in a row
	for (;;) {
		Desc *next = nullptr;
		for (auto it = a.descs.begin(); !next && it != a.descs.end(); ++it) {
			Desc *d = it->second.get();
			if (!deliverable(*d))
				continue;
			if (a.suspended && !d->chained) {
				if (d->has_chip())
					continue; /* replayed after resume */
				// The handler runs after resume; the wake itself ends the sleep.
				if (d->wake_enabled && !d->wake_reported) {
					d->wake_reported = true;
					pm_system_irq_wakeup(d->irq);
				}
				continue;
			}
			next = d;
		}
		if (!next)
			return;
		if (next->pass != pass) {
			next->pass = pass;
			next->pass_fires = 0;
		}
		streak = next == last ? streak + 1 : 1;
		last = next;
		if (++next->pass_fires > 100000) {
			std::string where;
			if (!next->actions.empty())
				where = symbolize(reinterpret_cast<const void *>(next->actions.front()->handler));
			report_bug("irq-storm",
				   "irq " + std::to_string(next->irq) +
					   (streak == next->pass_fires ? " keeps firing without the line being cleared"
						  : " keeps firing, raised again by another interrupt"),
				   where);
			next->depth++;
			next->pass_fires = 0;
			continue;
		}
		handle(*next);
	}
}

int irq_thread_main(Action *a)
{
	Scheduler &s = sched();
	Desc &d = *a->desc;
	for (;;) {
		while (!a->thread_pending && !a->stop)
			s.block(&a->thread_pending, -1, false);
		if (!a->thread_pending)
			return 0;
		a->thread_pending = false;
		irqreturn_t ret;
		{
			ModuleContext ctx(a->module);
			CallbackFrame frame = callback_enter();
			ret = a->thread_fn((int)d.irq, a->dev_id);
			callback_exit(frame, "thread", reinterpret_cast<const void *>(a->thread_fn), (int)d.irq);
		}
		if (ret & IRQ_HANDLED)
			d.threads_handled = true;
		if (a->flags & IRQF_ONESHOT) {
			if (--d.threads_oneshot == 0 && !d.in_progress) {
				d.oneshot_masked = false;
				if (!d.depth)
					chip_unmask(d);
			}
		}
		if (--d.threads_active == 0 && d.note_after_threads) {
			d.note_after_threads = false;
			note_unhandled(d, d.threads_handled);
			d.threads_handled = false;
		}
		s.wake_chan(&d, 0);
		s.switch_point();
	}
}

} // namespace vesk::irq
