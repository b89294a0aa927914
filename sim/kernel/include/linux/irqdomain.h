/*
 * Declares irq domains, which map a controller's hardware interrupt numbers to interrupt numbers.
 * A linear domain of size entries is created for a firmware node. Its ops translate an interrupt
 * specifier (xlate) and set up each new mapping (map). irq_create_mapping and the fwspec and OF
 * paths create mappings, which irq_find_mapping later looks up.
 */
#pragma once
#include <linux/irq.h>
#include <linux/of.h>

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

struct irq_fwspec {
	struct fwnode_handle *fwnode;
	int param_count;
	/* param holds up to IRQ_DOMAIN_IRQ_SPEC_PARAMS (16) cells of the interrupt specifier;
	   param_count says how many are used. */
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

/* The typedef repeats the one in irq.h, which C++ accepts because both name the same type. */
typedef unsigned long irq_hw_number_t;
struct irq_domain;

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, int bus_token);
static inline struct irq_domain *irq_find_host(struct device_node *node)
{
	/* The lookup is by the node's fwnode with bus token 0. */
	return irq_find_matching_fwnode(of_fwnode_handle(node), 0);
}
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);

struct irq_domain_ops {
	int (*map)(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
		     unsigned int intsize, irq_hw_number_t *out_hwirq, unsigned int *out_type);
};

struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
					    const struct irq_domain_ops *ops, void *host_data);
static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
						       const struct irq_domain_ops *ops, void *host_data)
{
	return irq_domain_create_linear(of_fwnode_handle(of_node), size, ops, host_data);
}
void irq_domain_remove(struct irq_domain *domain);
void *irq_domain_get_host_data(struct irq_domain *domain);
unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, irq_hw_number_t *out_hwirq, unsigned int *out_type);
extern const struct irq_domain_ops irq_domain_simple_ops;
/* Runs the flow handler of a domain's interrupt from a chained handler; -EINVAL when unmapped. */
int generic_handle_domain_irq(struct irq_domain *domain, irq_hw_number_t hwirq);
