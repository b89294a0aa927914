#pragma once
#include <linux/err.h>

struct device_node;
struct regmap;

/*
 * Register maps of "syscon" nodes: blocks of system registers that several
 * drivers share. The map is made at the first lookup and lives as long as the
 * kernel; its accesses are 32-bit at a stride of 4, under a spinlock.
 */
struct regmap *syscon_node_to_regmap(struct device_node *np);
struct regmap *device_node_to_regmap(struct device_node *np);
struct regmap *syscon_regmap_lookup_by_compatible(const char *s);
struct regmap *syscon_regmap_lookup_by_phandle(struct device_node *np, const char *property);
struct regmap *syscon_regmap_lookup_by_phandle_optional(struct device_node *np, const char *property);
