// Interrupt domains that drivers register (GPIO banks behind one parent
// line): mappings, chips, the edge and level flows and chained handlers.
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/suspend.h>

#include "core/sched.h"
#include "irq_core.h"

#include <algorithm>

namespace vesk::irq {

void chip_mask(Desc &d)
{
	if (d.has_chip() && d.data.chip->irq_mask)
		d.data.chip->irq_mask(&d.data);
}

void chip_unmask(Desc &d)
{
	if (d.has_chip() && d.data.chip->irq_unmask)
		d.data.chip->irq_unmask(&d.data);
}

namespace {

void chip_ack(Desc &d)
{
	if (d.data.chip->irq_ack)
		d.data.chip->irq_ack(&d.data);
}

bool is_level_flow(const Desc &d)
{
	return d.flow == handle_level_irq;
}

// What the kernel does with an interrupt that fires while the system sleeps:
// a wake source ends the sleep; every one stays masked until resume.
bool held_for_sleep(Desc &d)
{
	if (!area().suspended)
		return false;
	if (d.wake_enabled && !d.wake_reported) {
		d.wake_reported = true;
		pm_system_irq_wakeup(d.irq);
	}
	d.replay = !is_level_flow(d);
	d.masked_for_sleep = true;
	chip_mask(d);
	return true;
}

} // namespace

void run_actions(Desc &d);

} // namespace vesk::irq

using namespace vesk::irq;

struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
					    const struct irq_domain_ops *ops, void *host_data)
{
	auto d = std::make_unique<irq_domain>();
	d->fwnode = fwnode;
	d->ops = ops;
	d->host_data = host_data;
	d->size = size;
	device_node *np = to_of_node(fwnode);
	d->chip_name = np ? of_node_full_name(np) : "irq";
	irq_domain *raw = d.get();
	area().domains.push_back(std::move(d));
	return raw;
}

void irq_domain_remove(struct irq_domain *domain)
{
	if (!domain)
		return;
	IrqArea &a = area();
	for (auto &[hwirq, virq] : domain->map) {
		Desc *d = desc(virq);
		if (d && !d->actions.empty())
			vesk::report_bug("leak", "irq " + std::to_string(virq) + " still requested when its domain " +
							 domain->chip_name + " is removed");
		a.descs.erase(virq);
	}
	a.domains.erase(std::remove_if(a.domains.begin(), a.domains.end(),
				       [domain](const auto &p) { return p.get() == domain; }),
			a.domains.end());
}

void *irq_domain_get_host_data(struct irq_domain *domain)
{
	return domain->host_data;
}

unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain || domain->gic)
		return 0;
	if (unsigned int virq = irq_find_mapping(domain, hwirq))
		return virq;
	if (domain->size && hwirq >= domain->size)
		return 0;
	Desc *d = new_desc(domain, hwirq, IRQ_TYPE_NONE);
	if (domain->ops && domain->ops->map && domain->ops->map(domain, d->irq, hwirq)) {
		domain->map.erase(hwirq);
		area().descs.erase(d->irq);
		return 0;
	}
	return d->irq;
}

int irq_domain_xlate_twocell(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
			     irq_hw_number_t *out_hwirq, unsigned int *out_type)
{
	if (intsize < 2)
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

const struct irq_domain_ops irq_domain_simple_ops = {.xlate = irq_domain_xlate_twocell};

int irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				  const char *)
{
	Desc *d = desc(irq);
	if (!d)
		return -EINVAL;
	d->data.chip = const_cast<struct irq_chip *>(chip);
	d->flow = handle;
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	Desc *d = desc(irq);
	if (!d)
		return -EINVAL;
	d->data.chip_data = data;
	return 0;
}

void irq_set_handler_locked(struct irq_data *data, irq_flow_handler_t handler)
{
	if (Desc *d = desc(data->irq))
		d->flow = handler;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	Desc *d = desc(irq);
	return d ? &d->data : nullptr;
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	Desc *d = desc(irq);
	if (!d)
		return;
	d->chained = handle;
	d->handler_data = data;
	/* A chained parent runs at once and is never disabled by the PM core. */
	d->depth = handle ? 0 : 1;
}

void *irq_desc_get_handler_data(struct irq_desc *desc)
{
	return desc->handler_data;
}

struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->data.chip;
}

// Edge: acknowledge first so that the next edge is latched while the
// handlers run; an edge while disabled is kept for the enable.
void handle_edge_irq(struct irq_desc *desc)
{
	Desc &d = *desc;
	chip_ack(d);
	if (held_for_sleep(d))
		return;
	if (d.actions.empty() || d.depth) {
		d.replay = true;
		chip_mask(d);
		return;
	}
	d.replay = false;
	run_actions(d);
}

// Level: masked while the handlers run; still asserted afterwards means it fires again.
void handle_level_irq(struct irq_desc *desc)
{
	Desc &d = *desc;
	chip_mask(d);
	chip_ack(d);
	if (held_for_sleep(d))
		return;
	if (d.actions.empty() || d.depth)
		return;
	run_actions(d);
	if (!d.depth && !d.oneshot_masked)
		chip_unmask(d);
}

int generic_handle_domain_irq(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	Desc *d = desc(irq_find_mapping(domain, hwirq));
	if (!d || !d->flow)
		return -EINVAL;
	d->flow(static_cast<irq_desc *>(d));
	return 0;
}

namespace vesk::irq {

void replay(Desc &d)
{
	d.replay = false;
	run_actions(d);
}

} // namespace vesk::irq
