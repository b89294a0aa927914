/*
 * Declares the provider side of the clock framework. A driver describes a clock by a clk_hw whose
 * init data names it, lists its parent names and points at a clk_ops table. It then registers the
 * clock and may expose it to device-tree consumers through a lookup callback. Fixed-rate and
 * fixed-factor clocks have ready-made register and unregister calls.
 */
#pragma once
#include <linux/clk.h>
#include <linux/types.h>

struct clk_hw;
struct clk_core;

/* Distinct bits (0x4, 0x8, 0x40, 0x800) that are ORed together into clk_init_data.flags. */
#define CLK_SET_RATE_PARENT (1 << 2)
#define CLK_IGNORE_UNUSED (1 << 3)
#define CLK_GET_RATE_NOCACHE (1 << 6)
#define CLK_IS_CRITICAL (1 << 11)

struct clk_rate_request {
	unsigned long rate;
	unsigned long min_rate;
	unsigned long max_rate;
	unsigned long best_parent_rate;
};

struct clk_ops {
	int (*prepare)(struct clk_hw *hw);
	void (*unprepare)(struct clk_hw *hw);
	int (*is_prepared)(struct clk_hw *hw);
	int (*enable)(struct clk_hw *hw);
	void (*disable)(struct clk_hw *hw);
	int (*is_enabled)(struct clk_hw *hw);
	unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
	long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
	int (*determine_rate)(struct clk_hw *hw, struct clk_rate_request *req);
	int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
};

struct clk_init_data {
	const char *name;
	const struct clk_ops *ops;
	const char *const *parent_names;
	u8 num_parents;
	unsigned long flags;
};

struct clk_hw {
	struct clk_core *core;
	struct clk *clk;
	const struct clk_init_data *init;
};

struct clk_hw_onecell_data {
	unsigned int num;
	/* A flexible array: allocate the struct plus num clk_hw pointers after it. */
	struct clk_hw *hws[];
};

int clk_hw_register(struct device *dev, struct clk_hw *hw);
int devm_clk_hw_register(struct device *dev, struct clk_hw *hw);
void clk_hw_unregister(struct clk_hw *hw);
const char *clk_hw_get_name(const struct clk_hw *hw);
unsigned long clk_hw_get_rate(const struct clk_hw *hw);
struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name,
					  const char *parent_name, unsigned long flags,
					  unsigned long fixed_rate);
void clk_hw_unregister_fixed_rate(struct clk_hw *hw);
/* A divider (or multiplier) by a constant: rate = parent's rate * mult / div. */
struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
					    unsigned long flags, unsigned int mult, unsigned int div);
void clk_hw_unregister_fixed_factor(struct clk_hw *hw);

/* get receives the consumer's phandle arguments together with the data pointer given here, and
   returns the clk_hw to hand out. */
int of_clk_add_hw_provider(struct device_node *np,
			   struct clk_hw *(*get)(struct of_phandle_args *clkspec, void *data),
			   void *data);
int devm_of_clk_add_hw_provider(struct device *dev,
				struct clk_hw *(*get)(struct of_phandle_args *clkspec, void *data),
				void *data);
void of_clk_del_provider(struct device_node *np);
struct clk_hw *of_clk_hw_simple_get(struct of_phandle_args *clkspec, void *data);
struct clk_hw *of_clk_hw_onecell_get(struct of_phandle_args *clkspec, void *data);
