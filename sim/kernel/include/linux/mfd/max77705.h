#pragma once
/*
 * The MAX77705 USB-C controller's DisplayPort alternate-mode notifier. The
 * value passed is the port-state word: bit 0 sink connected (HPD), bit 1
 * DisplayPort configured, bit 2 IRQ_HPD pulse, bit 3 four-lane pin assignment.
 */
#include <linux/bits.h>
#include <linux/notifier.h>

#define MAX77705_DP_HPD BIT(0)
#define MAX77705_DP_CONFIGURED BIT(1)
#define MAX77705_DP_IRQ_HPD BIT(2)
#define MAX77705_DP_4LANE BIT(3)

/*
 * Blocks are called in priority order, highest first. A block registered
 * while a sink is connected is called once at once with the current word.
 */
int max77705_dp_register_notifier(struct notifier_block *nb);
int max77705_dp_unregister_notifier(struct notifier_block *nb);
