#pragma once
#include <linux/irq.h>
#include <linux/of.h>

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

struct irq_fwspec {
	struct fwnode_handle *fwnode;
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

typedef unsigned long irq_hw_number_t;
struct irq_domain;

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, int bus_token);
static inline struct irq_domain *irq_find_host(struct device_node *node)
{
	return irq_find_matching_fwnode(of_fwnode_handle(node), 0);
}
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
