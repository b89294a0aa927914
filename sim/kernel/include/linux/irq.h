/*
 * Declares per-line interrupt settings (trigger type and wake) and the parts of cascaded interrupt
 * controllers. irq_chip callbacks act on an irq_data, flow handlers run a line, and chained
 * handlers demultiplex a parent line. A chip's callbacks reach their driver state through
 * chip_data and the line's number within its controller through hwirq.
 */
#pragma once
#include <linux/irqreturn.h>
#include <linux/types.h>

enum {
	IRQ_TYPE_NONE = 0x00000000,
	IRQ_TYPE_EDGE_RISING = 0x00000001,
	IRQ_TYPE_EDGE_FALLING = 0x00000002,
	IRQ_TYPE_EDGE_BOTH = (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING),
	IRQ_TYPE_LEVEL_HIGH = 0x00000004,
	IRQ_TYPE_LEVEL_LOW = 0x00000008,
	IRQ_TYPE_LEVEL_MASK = (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH),
	/* SENSE_MASK 0xf covers both edge bits and both level bits: EDGE_BOTH is 0x3 and LEVEL_MASK is
	   0xc, so one type can be tested as edge or level by masking. */
	IRQ_TYPE_SENSE_MASK = 0x0000000f,
};

int irq_set_irq_type(unsigned int irq, unsigned int type);
unsigned int irq_get_trigger_type(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
/* Enabling and disabling wake are the same call with on set to 1 or 0. */
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

/* Interrupt controllers behind a parent line (GPIO banks): their chip and the
 * per-interrupt data the chip's callbacks get. */
struct irq_domain;
struct irq_desc;
typedef unsigned long irq_hw_number_t;

struct irq_data {
	unsigned int irq;
	/* hwirq is the line's number within its domain, as irqd_to_hwirq returns it. irq is the number
	   the request and enable calls take. */
	irq_hw_number_t hwirq;
	struct irq_chip *chip;
	void *chip_data;
	struct irq_domain *domain;
};

struct irq_chip {
	const char *name;
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	unsigned long flags;
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_level_irq(struct irq_desc *desc);

int irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				  irq_flow_handler_t handle, const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
int irq_set_chip_data(unsigned int irq, void *data);
void irq_set_handler_locked(struct irq_data *data, irq_flow_handler_t handler);
struct irq_data *irq_get_irq_data(unsigned int irq);
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline irq_hw_number_t irqd_to_hwirq(struct irq_data *d) { return d->hwirq; }

/* A chained handler demultiplexes a parent line in hard-IRQ context. */
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void *irq_desc_get_handler_data(struct irq_desc *desc);
struct irq_chip *irq_desc_get_chip(struct irq_desc *desc);
/* Both do nothing here, so a chained handler's calls to them have no effect on the parent chip. */
static inline void chained_irq_enter(struct irq_chip *, struct irq_desc *) {}
static inline void chained_irq_exit(struct irq_chip *, struct irq_desc *) {}
