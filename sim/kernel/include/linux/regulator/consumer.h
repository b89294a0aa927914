/*
 * Declares the consumer side of regulators: getting a handle by supply name, then enabling,
 * disabling and setting voltage on it, either singly or through an array of regulator_bulk_data.
 * The bulk calls take a count and an array whose supply names the caller fills in.
 */
#pragma once
#include <linux/err.h>
#include <linux/types.h>

struct device;
struct regulator;

/* The caller sets supply; consumer is the handle that the bulk get fills in, and the bulk calls
   themselves write ret. */
struct regulator_bulk_data {
	const char *supply;
	struct regulator *consumer;
	int ret; /* internal */
};

struct regulator *regulator_get(struct device *dev, const char *id);
struct regulator *regulator_get_optional(struct device *dev, const char *id);
struct regulator *devm_regulator_get(struct device *dev, const char *id);
struct regulator *devm_regulator_get_optional(struct device *dev, const char *id);
void regulator_put(struct regulator *regulator);
void devm_regulator_put(struct regulator *regulator);

int regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_data *consumers);
int devm_regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_data *consumers);
int regulator_bulk_enable(int num_consumers, struct regulator_bulk_data *consumers);
int regulator_bulk_disable(int num_consumers, struct regulator_bulk_data *consumers);
void regulator_bulk_free(int num_consumers, struct regulator_bulk_data *consumers);

int regulator_enable(struct regulator *regulator);
int regulator_disable(struct regulator *regulator);
int regulator_is_enabled(struct regulator *regulator);
/* min_uV and max_uV bound the acceptable range, in microvolts. */
int regulator_set_voltage(struct regulator *regulator, int min_uV, int max_uV);
int regulator_get_voltage(struct regulator *regulator);
int regulator_count_voltages(struct regulator *regulator);
int regulator_list_voltage(struct regulator *regulator, unsigned selector);
