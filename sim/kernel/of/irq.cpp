// Interrupt specifiers of device-tree nodes and their Linux IRQ numbers.
#include <linux/ioport.h>
#include <linux/of_irq.h>

#include <cstring>

struct device_node *of_irq_find_parent(struct device_node *child)
{
	device_node *p;
	// Takes a reference of its own, because each loop step drops the reference on the current
	// node.
	if (!of_node_get(child))
		return nullptr;
	// The search starts from child's interrupt-parent or tree parent, never from child itself, and
	// follows them until it reaches a node with #interrupt-cells. The result carries a reference,
	// or is null if the chain ends first.
	do {
		device_node *parp = of_parse_phandle(child, "interrupt-parent", 0);
		p = parp ? parp : of_get_parent(child);
		of_node_put(child);
		child = p;
	} while (p && !of_property_present(p, "#interrupt-cells"));
	return p;
}

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq)
{
	if (!device || index < 0)
		return -EINVAL;
	// interrupts-extended, which names each controller, is tried first; if it fails, the
	// interrupts property is used instead.
	if (!of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq))
		return 0;
	int len;
	const __be32 *spec = (const __be32 *)of_get_property(device, "interrupts", &len);
	if (!spec)
		return -EINVAL;
	device_node *p = of_irq_find_parent(device);
	if (!p)
		return -EINVAL;
	u32 cells;
	if (of_property_read_u32(p, "#interrupt-cells", &cells) || cells > MAX_PHANDLE_ARGS) {
		of_node_put(p);
		return -EINVAL;
	}
	// The entry at index must lie wholly inside the property. With 3 cells, index 1 needs 24 bytes
	// and reads cells 3 to 5.
	if ((size_t)(index + 1) * cells * 4 > (size_t)len) {
		of_node_put(p);
		return -EINVAL;
	}
	// The caller owns p's reference through out_irq->np.
	out_irq->np = p;
	out_irq->args_count = (int)cells;
	for (u32 i = 0; i < cells; i++)
		out_irq->args[i] = __builtin_bswap32(spec[index * cells + i]);
	return 0;
}

int of_irq_get(struct device_node *dev, int index)
{
	of_phandle_args oirq;
	int rc = of_irq_parse_one(dev, index, &oirq);
	if (rc)
		return rc;
	/* The controller's driver has not registered its domain yet. */
	if (!irq_find_host(oirq.np)) {
		of_node_put(oirq.np);
		return -EPROBE_DEFER;
	}
	rc = (int)irq_create_of_mapping(&oirq);
	of_node_put(oirq.np);
	return rc;
}

int of_irq_get_byname(struct device_node *dev, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = of_property_match_string(dev, "interrupt-names", name);
	if (index < 0)
		return index;
	return of_irq_get(dev, index);
}

int of_irq_count(struct device_node *dev)
{
	of_phandle_args irq;
	int nr = 0;
	// Counts until the first index that fails to parse, releasing each controller it parsed.
	while (of_irq_parse_one(dev, nr, &irq) == 0) {
		of_node_put(irq.np);
		nr++;
	}
	return nr;
}

unsigned int irq_of_parse_and_map(struct device_node *dev, int index)
{
	of_phandle_args oirq;
	// Failure maps to 0 rather than an errno.
	if (of_irq_parse_one(dev, index, &oirq))
		return 0;
	unsigned int virq = irq_create_of_mapping(&oirq);
	of_node_put(oirq.np);
	return virq;
}

int of_irq_to_resource(struct device_node *dev, int index, struct resource *r)
{
	int irq = of_irq_get(dev, index);
	if (irq < 0)
		return irq;
	// An irq of 0 returns 0 without touching r.
	if (r && irq) {
		const char *name = nullptr;
		memset(r, 0, sizeof(*r));
		// The name comes from interrupt-names at the same index, or else from the node's full
		// name.
		of_property_read_string_index(dev, "interrupt-names", index, &name);
		r->start = r->end = (resource_size_t)irq;
		r->flags = IORESOURCE_IRQ | irq_get_trigger_type((unsigned int)irq);
		r->name = name ? name : dev->full_name;
	}
	return irq;
}
