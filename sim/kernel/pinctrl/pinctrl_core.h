// Pin controllers as the pinctrl core sees them: a controller applies its own
// configuration nodes (the children its consumers' "pinctrl-N" point at) and
// packed configurations on the pins behind its GPIO chips.
#pragma once

#include <linux/device.h>
#include <linux/of.h>

#include <string>

struct gpio_chip;

namespace vesk::pinctrl {

struct ProviderOps {
	int (*apply)(void *data, struct device_node *config);
	int (*gpio_set_config)(void *data, struct gpio_chip *gc, unsigned int offset, unsigned long config);
};

// Device-managed: the controller goes with its device's driver.
int devm_register_provider(struct device *dev, const ProviderOps *ops, void *data);
// The controller owns the pins of this chip (its GPIO range).
void add_gpio_range(struct device *dev, struct gpio_chip *gc);

// The driver core: the "default" (or "init") state before probe.
int bind_pins(struct device *dev);
void init_done(struct device *dev);

// What tests see: the last state selected for a device ("" for none), and the
// state whose selection last applied a configuration node.
std::string device_state(const struct device *dev);
std::string config_state(const struct device_node *config);

} // namespace vesk::pinctrl
