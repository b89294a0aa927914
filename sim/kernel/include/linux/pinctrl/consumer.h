/*
 * Consumer side of pin control. A device gets its pinctrl handle, looks up a named state such as
 * those in pinctrl-state.h, and selects it. The pm helpers select the default, init, sleep or idle
 * state for a device directly.
 */
#pragma once
#include <linux/err.h>
#include <linux/pinctrl/pinctrl-state.h>
#include <linux/types.h>

struct device;
struct pinctrl;
struct pinctrl_state;
struct gpio_chip;

struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *s);
/* Combines the get, the lookup of the named state and the select in one call. */
struct pinctrl *devm_pinctrl_get_select(struct device *dev, const char *name);

int pinctrl_pm_select_default_state(struct device *dev);
int pinctrl_pm_select_init_state(struct device *dev);
int pinctrl_pm_select_sleep_state(struct device *dev);
int pinctrl_pm_select_idle_state(struct device *dev);

/* A pin configuration (the controller's own encoding) on the pin behind a GPIO line. */
int pinctrl_gpio_set_config(struct gpio_chip *gc, unsigned int offset, unsigned long config);
