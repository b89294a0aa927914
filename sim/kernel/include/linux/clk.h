/*
 * Declares the clock consumer interface. Lookups by device and name, or by device-tree node,
 * return an opaque struct clk handle that drivers only pass back into these calls. Between lookup
 * and release, clk_prepare and clk_enable bracket use together with clk_disable and clk_unprepare,
 * and the rate calls query or change the clock in between. The bulk form carries an array of id
 * and handle pairs, so all of a device's clocks can be switched with one call.
 */
#pragma once
#include <linux/err.h>
#include <linux/types.h>

struct clk;
struct device;
struct device_node;
struct of_phandle_args;

struct clk *clk_get(struct device *dev, const char *id);
struct clk *devm_clk_get(struct device *dev, const char *id);
struct clk *devm_clk_get_optional(struct device *dev, const char *id);
struct clk *devm_clk_get_enabled(struct device *dev, const char *id);
struct clk *devm_clk_get_prepared(struct device *dev, const char *id);
void clk_put(struct clk *clk);
void devm_clk_put(struct device *dev, struct clk *clk);
struct clk *of_clk_get(struct device_node *np, int index);
struct clk *of_clk_get_by_name(struct device_node *np, const char *name);
struct clk *of_clk_get_from_provider(struct of_phandle_args *clkspec);

int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
int clk_prepare_enable(struct clk *clk);
void clk_disable_unprepare(struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);
int clk_set_rate(struct clk *clk, unsigned long rate);
long clk_round_rate(struct clk *clk, unsigned long rate);
bool __clk_is_enabled(struct clk *clk);
/* The parent's own handle (not counted), or NULL for a root. */
struct clk *clk_get_parent(struct clk *clk);
const char *__clk_get_name(const struct clk *clk);

/* Several clocks of one device, switched together. */
struct clk_bulk_data {
	/* id is the name the clock is looked up by, and clk holds the handle that the bulk calls act
	   on. */
	const char *id;
	struct clk *clk;
};

/* Every clock the node lists, device-managed; returns the count (0 for none) or an error. */
int devm_clk_bulk_get_all(struct device *dev, struct clk_bulk_data **clks);
/* num_clks counts the entries of clks. The count that devm_clk_bulk_get_all returns is the value
   to pass here, and for a count of 0 there is nothing to switch. */
int clk_bulk_prepare(int num_clks, const struct clk_bulk_data *clks);
void clk_bulk_unprepare(int num_clks, const struct clk_bulk_data *clks);
int clk_bulk_enable(int num_clks, const struct clk_bulk_data *clks);
void clk_bulk_disable(int num_clks, const struct clk_bulk_data *clks);
int clk_bulk_prepare_enable(int num_clks, const struct clk_bulk_data *clks);
void clk_bulk_disable_unprepare(int num_clks, const struct clk_bulk_data *clks);
