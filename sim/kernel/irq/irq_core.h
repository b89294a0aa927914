// IRQ descriptors, actions and domains (inside the IRQ core only).
#pragma once

#include <linux/interrupt.h>
#include <linux/irqdomain.h>

#include "core/kernel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct task_struct;
struct device;

struct irq_domain {
	struct fwnode_handle *fwnode;
	std::string chip_name;
	bool gic = false;
	std::map<irq_hw_number_t, unsigned int> map; // hwirq -> Linux IRQ
	// Domains a driver registers (GPIO banks); the GIC's has none of these.
	const struct irq_domain_ops *ops = nullptr;
	void *host_data = nullptr;
	unsigned int size = 0;
};

namespace vesk::irq {

struct Desc;

struct Action {
	Desc *desc = nullptr;
	irq_handler_t handler = nullptr;
	irq_handler_t thread_fn = nullptr;
	unsigned long flags = 0;
	std::string name;
	const char *devname = nullptr; /* the caller's string, handed back by free_irq */
	void *dev_id = nullptr;
	const void *module = nullptr;
	task_struct *thread = nullptr;
	bool thread_pending = false;
	bool stop = false;
};

struct Line {
	bool asserted = false;
	bool latched = false; // edge seen, or a pulse on a level line
};

struct Desc {
	unsigned int irq = 0;
	irq_domain *domain = nullptr;
	irq_hw_number_t hwirq = 0;
	unsigned int type = IRQ_TYPE_NONE;
	unsigned int depth = 1; // disabled until the first request starts it
	bool oneshot_masked = false;
	int threads_oneshot = 0;
	int threads_active = 0;
	bool in_progress = false;
	std::vector<std::unique_ptr<Action>> actions;
	uint64_t count = 0;
	uint64_t unhandled = 0;
	uint64_t spurious_window = 0;
	uint64_t last_unhandled_ns = 0;
	// Interrupts only threads handled are counted when the threads return.
	bool note_after_threads = false;
	bool threads_handled = false;
	unsigned int wake_depth = 0;
	bool wake_enabled = false;
	bool wake_reported = false; // fired while the system slept; handled after resume

	// Interrupts of a driver's domain: the chip masks and acknowledges them.
	irq_data data{};
	irq_flow_handler_t flow = nullptr;
	// A parent line whose chained handler demultiplexes it; it has no actions.
	irq_flow_handler_t chained = nullptr;
	void *handler_data = nullptr;
	bool replay = false;          // an edge came while disabled or asleep: run it when enabled
	bool masked_for_sleep = false; // masked by its flow while the system slept
	// Times taken in one pass of the dispatcher, which no time passes through.
	uint64_t pass = 0;
	unsigned long pass_fires = 0;

	bool level() const { return type & IRQ_TYPE_LEVEL_MASK; }
	bool has_chip() const { return data.chip != nullptr; }
};

struct IrqArea : Area {
	std::map<unsigned int, std::unique_ptr<Desc>> descs;
	std::vector<std::unique_ptr<irq_domain>> domains;
	std::map<irq_hw_number_t, Line> gic_lines;
	unsigned int next_irq = 1;
	irq_domain *gic = nullptr;
	// Between the PM core's IRQ suspend and resume: only wake IRQs do anything.
	bool suspended = false;
	uint64_t dispatch_passes = 0;
};

IrqArea &area();
Desc *desc(unsigned int irq);
// A new descriptor for a domain's input (the domain's map records it).
Desc *new_desc(irq_domain *d, irq_hw_number_t hwirq, unsigned int type);
void chip_mask(Desc &d);
void chip_unmask(Desc &d);
// Runs the handlers of a chip's interrupt that was held back (hard-IRQ context).
void replay(Desc &d);
Line *line_of(const Desc &d); // null when the line is not a GIC input
irq_domain *gic_domain();
void dispatch();

} // namespace vesk::irq

// What drivers see as an IRQ descriptor.
struct irq_desc : vesk::irq::Desc {};
