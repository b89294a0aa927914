// /proc/interrupts, in the kernel's layout.
#include <linux/of.h>

#include "gic.h"
#include "irq_core.h"

#include <cstdio>
#include <string>

namespace vesk::irq {

namespace {

// Every CPU the board describes is online; all interrupts are taken on CPU0.
int online_cpus()
{
	// Counts children of /cpus whose device_type is "cpu". Children without that property are
	// skipped, and a missing /cpus node gives no children.
	int n = 0;
	device_node *cpus = of_find_node_by_path("/cpus");
	for (device_node *c = cpus ? cpus->child : nullptr; c; c = c->sibling) {
		const char *type;
		if (!of_property_read_string(c, "device_type", &type) && std::string(type) == "cpu")
			n++;
	}
	of_node_put(cpus);
	// With none found it returns 1, so the table still has a CPU0 column for the counts.
	return n ? n : 1;
}

} // namespace

std::string proc_interrupts()
{
	IrqArea &a = area();
	// The number column is three wide, plus one for each power of ten from 1000 up to next_irq, at
	// most 10. For example, next_irq 1500 gives 4 and next_irq 20000 gives 5.
	int prec = 3;
	for (unsigned long j = 1000; prec < 10 && j <= a.next_irq; j *= 10)
		prec++;
	int cpus = online_cpus();
	std::string out;
	char buf[128];
	snprintf(buf, sizeof(buf), "%*s", prec + 8, "");
	out += buf;
	for (int c = 0; c < cpus; c++) {
		snprintf(buf, sizeof(buf), "CPU%-8d", c);
		out += buf;
	}
	out += '\n';
	for (auto &[irq, d] : a.descs) {
		// Lines with no handler that never fired are left out, so a line whose handlers were freed
		// still shows once it has counted.
		if (d->actions.empty() && !d->count)
			continue;
		snprintf(buf, sizeof(buf), "%*u:", prec, irq);
		out += buf;
		for (int c = 0; c < cpus; c++) {
			// Only the CPU0 column carries the count; the other CPUs print 0.
			snprintf(buf, sizeof(buf), " %10llu", c ? 0ULL : (unsigned long long)d->count);
			out += buf;
		}
		out += ' ';
		// The chip's own name comes first, then the domain's chip_name, else "None".
		const char *chip = d->has_chip() && d->data.chip->name ? d->data.chip->name
			: d->domain ? d->domain->chip_name.c_str() : "None";
		snprintf(buf, sizeof(buf), "%8s", chip);
		out += buf;
		snprintf(buf, sizeof(buf), " %*lu", prec, d->hwirq);
		out += buf;
		snprintf(buf, sizeof(buf), " %-8s", d->level() ? "Level" : "Edge");
		out += buf;
		for (size_t i = 0; i < d->actions.size(); i++)
			out += (i ? ", " : "  ") + d->actions[i]->name;
		out += '\n';
	}
	return out;
}

} // namespace vesk::irq
