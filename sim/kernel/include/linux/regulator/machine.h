/*
 * Defines board-level limits for a regulator and the init data that wraps them.
 */
#pragma once
#include <linux/types.h>

/* Single bits ORed into valid_ops_mask; 0x1 | 0x8 = 0x9 permits voltage and status changes. */
#define REGULATOR_CHANGE_VOLTAGE 0x1
#define REGULATOR_CHANGE_CURRENT 0x2
#define REGULATOR_CHANGE_MODE 0x4
#define REGULATOR_CHANGE_STATUS 0x8

struct regulation_constraints {
	const char *name;
	int min_uV;
	int max_uV;
	unsigned int valid_ops_mask;
	unsigned int ramp_delay;
	unsigned int enable_time;
	unsigned always_on : 1;
	unsigned boot_on : 1;
	unsigned apply_uV : 1;
};

struct regulator_init_data {
	const char *supply_regulator;
	struct regulation_constraints constraints;
	void *driver_data;
};
