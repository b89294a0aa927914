/*
 * The return values of interrupt handlers; IRQ_RETVAL turns any nonzero value into IRQ_HANDLED.
 */
#pragma once

enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1 << 0,
	IRQ_WAKE_THREAD = 1 << 1,
};
typedef enum irqreturn irqreturn_t;
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
