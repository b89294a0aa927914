/*
 * Declares how a driver obtains GPIO line descriptors for its device by connection name and index,
 * sets their direction, reads or writes their level, and gives them back. The devm_ getters tie
 * the descriptor's release to the device. The _optional getters are for lines a board may leave
 * out. The enum gpiod_flags value passed at get time can set the line's initial direction and
 * level in the same call.
 */
#pragma once
#include <linux/err.h>
#include <linux/types.h>

struct device;
struct gpio_desc;
struct gpio_chip;

/* gpiod_flags values are built from these bits. DIR_SET asks for a direction at all, DIR_OUT picks
   output over input, and DIR_VAL gives the initial output level. */
#define GPIOD_FLAGS_BIT_DIR_SET (1 << 0)
#define GPIOD_FLAGS_BIT_DIR_OUT (1 << 1)
#define GPIOD_FLAGS_BIT_DIR_VAL (1 << 2)
#define GPIOD_FLAGS_BIT_OPEN_DRAIN (1 << 3)
#define GPIOD_FLAGS_BIT_NONEXCLUSIVE (1 << 4)

enum gpiod_flags {
	GPIOD_ASIS = 0,
	GPIOD_IN = GPIOD_FLAGS_BIT_DIR_SET,
	GPIOD_OUT_LOW = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT,
	GPIOD_OUT_HIGH = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT | GPIOD_FLAGS_BIT_DIR_VAL,
	/* GPIOD_OUT_LOW_OPEN_DRAIN works out to 0x1 | 0x2 | 0x8 = 0x0b, and the HIGH form adds 0x4 to
	   give 0x0f. */
	GPIOD_OUT_LOW_OPEN_DRAIN = GPIOD_OUT_LOW | GPIOD_FLAGS_BIT_OPEN_DRAIN,
	GPIOD_OUT_HIGH_OPEN_DRAIN = GPIOD_OUT_HIGH | GPIOD_FLAGS_BIT_OPEN_DRAIN,
};

/* These are the return values of gpiod_get_direction: input is 1 and output is 0. Compare against
   the names rather than treating the result as a truth value meaning output. */
#define GPIO_LINE_DIRECTION_IN 1
#define GPIO_LINE_DIRECTION_OUT 0

struct gpio_desc *gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				  enum gpiod_flags flags);
struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
					   enum gpiod_flags flags);
void gpiod_put(struct gpio_desc *desc);

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				       enum gpiod_flags flags);
struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
						enum gpiod_flags flags);
void devm_gpiod_put(struct device *dev, struct gpio_desc *desc);

int gpiod_get_direction(struct gpio_desc *desc);
int gpiod_direction_input(struct gpio_desc *desc);
int gpiod_direction_output(struct gpio_desc *desc, int value);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);

/* Values are logical (active-low inverted) unless the name says raw. */
int gpiod_get_value(const struct gpio_desc *desc);
int gpiod_set_value(struct gpio_desc *desc, int value);
int gpiod_get_raw_value(const struct gpio_desc *desc);
int gpiod_set_raw_value(struct gpio_desc *desc, int value);
int gpiod_get_value_cansleep(const struct gpio_desc *desc);
int gpiod_set_value_cansleep(struct gpio_desc *desc, int value);
int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc);
int gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value);

int gpiod_cansleep(const struct gpio_desc *desc);
int gpiod_is_active_low(const struct gpio_desc *desc);
int gpiod_set_consumer_name(struct gpio_desc *desc, const char *name);
int gpiod_to_irq(const struct gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);
int desc_to_gpio(const struct gpio_desc *desc);
