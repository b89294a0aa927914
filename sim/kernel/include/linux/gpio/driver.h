/*
 * Describes a GPIO controller to the GPIO core. A driver fills struct gpio_chip with per-line
 * callbacks that take an offset within the chip, plus its line count and base, and registers it
 * with gpiochip_add_data. Inside those callbacks, gpiochip_get_data returns the data pointer given
 * at registration. The gpio_device_ functions look a registered chip up by label and hand out
 * counted references that gpio_device_put drops.
 */
#pragma once
#include <linux/gpio/consumer.h>
#include <linux/types.h>

struct device;
struct device_node;
struct fwnode_handle;
struct gpio_device;

struct gpio_chip {
	const char *label;
	struct gpio_device *gpiodev;
	struct device *parent;
	struct fwnode_handle *fwnode;
	struct module *owner;

	int (*request)(struct gpio_chip *gc, unsigned int offset);
	void (*free)(struct gpio_chip *gc, unsigned int offset);
	int (*get_direction)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_input)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int value);
	int (*get)(struct gpio_chip *gc, unsigned int offset);
	void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
	int (*set_config)(struct gpio_chip *gc, unsigned int offset, unsigned long config);
	int (*to_irq)(struct gpio_chip *gc, unsigned int offset);

	int base;
	/* Offsets passed to the callbacks run from 0 to ngpio - 1; as a u16, a chip holds at most
	   65535 lines. */
	u16 ngpio;
	bool can_sleep;
	struct device_node *of_node; /* the bank's node, which "*-gpios" properties point at */
	unsigned int of_gpio_n_cells;
};

int gpiochip_add_data(struct gpio_chip *gc, void *data);
void gpiochip_remove(struct gpio_chip *gc);
int devm_gpiochip_add_data(struct device *dev, struct gpio_chip *gc, void *data);
void *gpiochip_get_data(struct gpio_chip *gc);
const char *gpiochip_is_requested(struct gpio_chip *gc, unsigned int offset);
int gpiochip_generic_config(struct gpio_chip *gc, unsigned int offset, unsigned long config);

/* Chips by their label; the reference is dropped with gpio_device_put. */
struct gpio_device *gpio_device_find_by_label(const char *label);
struct gpio_device *gpio_device_get(struct gpio_device *gdev);
void gpio_device_put(struct gpio_device *gdev);
struct gpio_chip *gpio_device_get_chip(struct gpio_device *gdev);
const char *gpio_device_get_label(struct gpio_device *gdev);
struct gpio_desc *gpio_device_get_desc(struct gpio_device *gdev, unsigned int hwnum);
