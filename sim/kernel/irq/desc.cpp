// IRQ descriptors and the mapping of controller inputs to Linux IRQ numbers.
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/of_irq.h>

#include "core/boot_hooks.h"
#include "core/sched.h"
#include "gic.h"
#include "irq_core.h"

#include <cstring>

namespace vesk::irq {

IrqArea &area()
{
	return Kernel::get().area<IrqArea>();
}

// Returns nullptr for any number that has no descriptor.
Desc *desc(unsigned int irq)
{
	auto &descs = area().descs;
	auto it = descs.find(irq);
	return it == descs.end() ? nullptr : it->second.get();
}

// Only descriptors in a GIC domain have a line, keyed by hwirq, so SPIs sit at 32 and up;
// operator[] creates the line on first use.
Line *line_of(const Desc &d)
{
	if (!d.domain || !d.domain->gic)
		return nullptr;
	return &area().gic_lines[d.hwirq];
}

irq_domain *gic_domain()
{
	return area().gic;
}

// A node counts as a GIC only if it both declares "interrupt-controller" and matches one of these
// compatibles.
bool is_gic_node(const device_node *np)
{
	static const char *const compat[] = {"arm,gic-v3", "arm,gic-400", "arm,cortex-a15-gic", "arm,gic-v2"};
	if (!of_property_present(np, "interrupt-controller"))
		return false;
	for (const char *c : compat)
		if (of_device_is_compatible(np, c))
			return true;
	return false;
}

namespace {

// The GIC's domain appears with its node, as the GIC driver registers it at boot.
irq_domain *domain_for(fwnode_handle *fwnode)
{
	// Reuses a domain already made for this fwnode; otherwise only a GIC node gets one, created
	// here, and the first GIC made becomes area().gic.
	IrqArea &a = area();
	for (auto &d : a.domains)
		if (d->fwnode == fwnode)
			return d.get();
	device_node *np = to_of_node(fwnode);
	if (!np || !is_gic_node(np))
		return nullptr;
	auto d = std::make_unique<irq_domain>();
	d->fwnode = fwnode;
	d->gic = true;
	d->chip_name = of_device_is_compatible(np, "arm,gic-v3") ? "GICv3" : "GIC-0";
	irq_domain *raw = d.get();
	a.domains.push_back(std::move(d));
	if (!a.gic)
		a.gic = raw;
	return raw;
}

// GIC specifier: type (0 SPI, 1 PPI), number, flags.
bool gic_translate(const irq_fwspec *fw, irq_hw_number_t *hwirq, unsigned int *type)
{
	// Example: SPI 5 gives hwirq 37 and PPI 9 gives hwirq 25; a PPI above 15 and any other type
	// are rejected.
	if (fw->param_count < 3)
		return false;
	switch (fw->param[0]) {
	case 0:
		*hwirq = fw->param[1] + 32;
		break;
	case 1:
		if (fw->param[1] > 15)
			return false;
		*hwirq = fw->param[1] + 16;
		break;
	default:
		return false;
	}
	*type = fw->param[2] & IRQ_TYPE_SENSE_MASK;
	return true;
}

// The machine's IRQ entry: pending lines are taken at switch points.
BootHook install_dispatch(10, [] { sched().irq_dispatch = [] { dispatch(); }; });

} // namespace

} // namespace vesk::irq

using namespace vesk::irq;

struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, int)
{
	return fwnode ? domain_for(fwnode) : nullptr;
}

// Returns 0 when the domain is null or hwirq has no mapping.
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain)
		return 0;
	auto it = domain->map.find(hwirq);
	return it == domain->map.end() ? 0 : it->second;
}

// GIC specifiers are translated here and either reuse an existing descriptor or get a new one,
// while other domains go through their xlate (two-cell by default), irq_create_mapping and
// irq_set_irq_type.
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	irq_domain *d = domain_for(fwspec->fwnode);
	if (!d) {
		pr_warn("irq: no irq domain found for %s !\n",
			vesk_of_node_path(to_of_node(fwspec->fwnode)));
		return 0;
	}
	irq_hw_number_t hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (d->gic) {
		if (!gic_translate(fwspec, &hwirq, &type))
			return 0;
	} else {
		auto xlate = d->ops && d->ops->xlate ? d->ops->xlate : irq_domain_xlate_twocell;
		if (xlate(d, to_of_node(fwspec->fwnode), fwspec->param, (unsigned int)fwspec->param_count,
			  &hwirq, &type))
			return 0;
		unsigned int virq = irq_create_mapping(d, hwirq);
		if (virq && type != IRQ_TYPE_NONE && irq_set_irq_type(virq, type))
			return 0;
		return virq;
	}
	unsigned int virq = irq_find_mapping(d, hwirq);
	if (virq) {
		Desc *ds = desc(virq);
		/* A second specifier with another sense keeps the first, as the kernel does. */
		if (type != IRQ_TYPE_NONE && ds->type != type && ds->type != IRQ_TYPE_NONE)
			pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq,
				vesk_of_node_path(to_of_node(fwspec->fwnode)));
		return virq;
	}
	return new_desc(d, hwirq, type)->irq;
}

// param_count keeps the full count even when more args exist than param can hold.
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	irq_fwspec fw{};
	fw.fwnode = of_fwnode_handle(irq_data->np);
	fw.param_count = irq_data->args_count;
	for (int i = 0; i < irq_data->args_count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
		fw.param[i] = irq_data->args[i];
	return irq_create_fwspec_mapping(&fw);
}

// A descriptor that still has actions is left in place.
void irq_dispose_mapping(unsigned int virq)
{
	Desc *d = desc(virq);
	if (!d || !d->actions.empty())
		return;
	d->domain->map.erase(d->hwirq);
	area().descs.erase(virq);
}

// A chip without irq_set_type accepts only the type it already has; descriptors without a chip are
// checked against the GIC rule below and otherwise take any sense.
int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	Desc *d = desc(irq);
	if (!d)
		return -EINVAL;
	type &= IRQ_TYPE_SENSE_MASK;
	if (d->has_chip()) {
		if (!d->data.chip->irq_set_type)
			return type == d->type ? 0 : -EINVAL;
		int ret = d->data.chip->irq_set_type(&d->data, type);
		if (ret)
			return ret;
		d->type = type;
		return 0;
	}
	/* The GIC takes only rising edges and high levels on its SPIs. */
	if (d->domain && d->domain->gic && d->hwirq >= 32 &&
	    type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
		return -EINVAL;
	d->type = type;
	return 0;
}

unsigned int irq_get_trigger_type(unsigned int irq)
{
	Desc *d = desc(irq);
	return d ? d->type : 0;
}

// Wake requests are counted, and the chip is called only on the 0→1 and 1→0 transitions; an
// unbalanced disable is warned about but still returns 0.
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	Desc *d = desc(irq);
	if (!d)
		return -EINVAL;
	/* A chip without wake support cannot wake the system from this input. */
	if (d->has_chip() && ((on && d->wake_depth == 0) || (!on && d->wake_depth == 1))) {
		if (!d->data.chip->irq_set_wake)
			return -ENXIO;
		int ret = d->data.chip->irq_set_wake(&d->data, on);
		if (ret)
			return ret;
	}
	if (on) {
		if (d->wake_depth++ == 0)
			d->wake_enabled = true;
	} else if (d->wake_depth == 0) {
		printk(KERN_WARNING "Unbalanced IRQ %d wake disable\n", irq);
		vesk::report_bug("warning", "Unbalanced IRQ " + std::to_string(irq) + " wake disable");
	} else if (--d->wake_depth == 0) {
		d->wake_enabled = false;
	}
	return 0;
}

namespace vesk::irq {

// Numbers come from a counter that only increases, so a disposed number is never handed out again;
// the domain's map is pointed at the new descriptor.
Desc *new_desc(irq_domain *d, irq_hw_number_t hwirq, unsigned int type)
{
	IrqArea &a = area();
	unsigned int virq = a.next_irq++;
	auto ds = std::make_unique<irq_desc>();
	ds->irq = virq;
	ds->domain = d;
	ds->hwirq = hwirq;
	ds->type = type;
	ds->data.irq = virq;
	ds->data.hwirq = hwirq;
	ds->data.domain = d;
	Desc *raw = ds.get();
	a.descs.emplace(virq, std::move(ds));
	d->map[hwirq] = virq;
	return raw;
}

void set_line(unsigned int spi, bool asserted)
{
	Line &l = area().gic_lines[spi + 32];
	if (asserted && !l.asserted)
		l.latched = true;
	l.asserted = asserted;
}

// Latches the line without changing its level, like an edge.
void pulse(unsigned int spi)
{
	area().gic_lines[spi + 32].latched = true;
}

// Uses find, so querying an unknown SPI creates no line.
bool line_asserted(unsigned int spi)
{
	auto &lines = area().gic_lines;
	auto it = lines.find(spi + 32);
	return it != lines.end() && it->second.asserted;
}

// Gives the SPI number, not the hwirq, of the node's index-th interrupt, and only when that
// interrupt goes to a GIC with specifier type 0.
std::optional<unsigned int> spi_of_node(const device_node *np, int index)
{
	of_phandle_args args;
	if (of_irq_parse_one(const_cast<device_node *>(np), index, &args))
		return std::nullopt;
	bool spi = args.np && is_gic_node(args.np) && args.args_count >= 3 && args.args[0] == 0;
	of_node_put(args.np);
	if (!spi)
		return std::nullopt;
	return args.args[1];
}

std::optional<unsigned int> spi_of_irq(unsigned int irq)
{
	Desc *d = desc(irq);
	if (!d || !d->domain || !d->domain->gic || d->hwirq < 32)
		return std::nullopt;
	return (unsigned int)(d->hwirq - 32);
}

std::optional<unsigned int> irq_of_spi(unsigned int spi)
{
	irq_domain *g = gic_domain();
	unsigned int virq = g ? irq_find_mapping(g, spi + 32) : 0;
	if (!virq)
		return std::nullopt;
	return virq;
}

uint64_t count(unsigned int irq)
{
	Desc *d = desc(irq);
	return d ? d->count : 0;
}

uint64_t unhandled(unsigned int irq)
{
	Desc *d = desc(irq);
	return d ? d->unhandled : 0;
}

unsigned int disable_depth(unsigned int irq)
{
	Desc *d = desc(irq);
	return d ? d->depth : 0;
}

// Counts as masked while disabled at any depth or while masked as oneshot.
bool masked(unsigned int irq)
{
	Desc *d = desc(irq);
	return d && (d->depth || d->oneshot_masked);
}

unsigned int wake_depth(unsigned int irq)
{
	Desc *d = desc(irq);
	return d ? d->wake_depth : 0;
}

bool wake_enabled(unsigned int irq)
{
	Desc *d = desc(irq);
	return d && d->wake_enabled;
}

// Lists every action whose non-null dev_id equals either cookie, naming its IRQ number and action
// name.
std::vector<std::string> held_by(const void *cookie, const void *other_cookie)
{
	std::vector<std::string> out;
	for (auto &[irq, d] : area().descs)
		for (auto &a : d->actions)
			if (a->dev_id && (a->dev_id == cookie || a->dev_id == other_cookie))
				out.push_back("irq " + std::to_string(irq) + " (" + a->name + ")");
	return out;
}

} // namespace vesk::irq
