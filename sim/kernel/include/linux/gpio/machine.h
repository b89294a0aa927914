/*
 * Lets board code describe GPIO wiring without firmware. Each gpiod_lookup names a chip by label,
 * a line on it, and the connection id and index a consumer asks for. A gpiod_lookup_table groups
 * those entries under one device name for gpiod_add_lookup_table.
 */
#pragma once
#include <linux/types.h>

enum gpio_lookup_flags {
	GPIO_ACTIVE_HIGH = (0 << 0),
	GPIO_ACTIVE_LOW = (1 << 0),
	GPIO_OPEN_DRAIN = (1 << 1),
	GPIO_OPEN_SOURCE = (1 << 2),
	GPIO_PERSISTENT = (0 << 3),
	GPIO_TRANSITORY = (1 << 3),
	GPIO_PULL_UP = (1 << 4),
	GPIO_PULL_DOWN = (1 << 5),
	GPIO_PULL_DISABLE = (1 << 6),
	/* Active-high and persistent are both the zero values, so the default flags word is 0. */
	GPIO_LOOKUP_FLAGS_DEFAULT = (GPIO_ACTIVE_HIGH | GPIO_PERSISTENT),
};

/* One line of a board's table: chip label, line on that chip, and who asks for it. */
struct gpiod_lookup {
	const char *key;
	u16 chip_hwnum;
	const char *con_id;
	unsigned int idx;
	unsigned long flags;
};

struct gpiod_lookup_table {
	struct {
		void *next, *prev;
	} list;
	const char *dev_id;
	struct gpiod_lookup table[];
};

#define GPIO_LOOKUP_IDX(_key, _chip_hwnum, _con_id, _idx, _flags) \
	{ .key = _key, .chip_hwnum = _chip_hwnum, .con_id = _con_id, .idx = _idx, .flags = _flags }
#define GPIO_LOOKUP(_key, _chip_hwnum, _con_id, _flags) GPIO_LOOKUP_IDX(_key, _chip_hwnum, _con_id, 0, _flags)

void gpiod_add_lookup_table(struct gpiod_lookup_table *table);
void gpiod_remove_lookup_table(struct gpiod_lookup_table *table);
