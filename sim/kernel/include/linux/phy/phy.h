/*
 * Declares the generic PHY interface. A provider creates a phy with an ops table and registers an
 * of_xlate that maps a consumer's phandle arguments to one of its phys. Consumers get a phy by
 * name and drive it through init, power on, set mode, configure, power off and exit. Each phy
 * carries a mutex, init and power counters and a private pointer that phy_set_drvdata and
 * phy_get_drvdata reach directly.
 */
#pragma once
/* The generic PHY framework: providers register PHYs, consumers get them by name. */
#include <linux/device.h>
#include <linux/err.h>
#include <linux/mutex.h>
#include <linux/phy/phy-dp.h>
#include <linux/types.h>

struct phy;
struct of_phandle_args;

enum phy_mode {
	PHY_MODE_INVALID,
	PHY_MODE_DP,
};

/* Options for each mode; only dp exists, matching PHY_MODE_DP. */
union phy_configure_opts {
	struct phy_configure_opts_dp dp;
};

struct phy_ops {
	int (*init)(struct phy *phy);
	int (*exit)(struct phy *phy);
	int (*power_on)(struct phy *phy);
	int (*power_off)(struct phy *phy);
	int (*set_mode)(struct phy *phy, enum phy_mode mode, int submode);
	int (*configure)(struct phy *phy, union phy_configure_opts *opts);
	int (*validate)(struct phy *phy, enum phy_mode mode, int submode, union phy_configure_opts *opts);
	int (*reset)(struct phy *phy);
	struct module *owner;
};

struct phy_attrs {
	u32 bus_width;
	u32 max_link_rate;
	enum phy_mode mode;
};

struct phy {
	struct device dev;
	int id;
	const struct phy_ops *ops;
	struct mutex mutex;
	int init_count;
	int power_count;
	struct phy_attrs attrs;
	struct device_node *of_node;
	void *drvdata;
};

struct phy_provider {
	struct device *dev;
	struct device_node *of_node;
	struct phy *(*of_xlate)(struct device *dev, const struct of_phandle_args *args);
};

static inline void phy_set_drvdata(struct phy *phy, void *data)
{
	phy->drvdata = data;
}
static inline void *phy_get_drvdata(struct phy *phy)
{
	return phy->drvdata;
}

int phy_init(struct phy *phy);
int phy_exit(struct phy *phy);
int phy_power_on(struct phy *phy);
int phy_power_off(struct phy *phy);
int phy_set_mode_ext(struct phy *phy, enum phy_mode mode, int submode);
/* Sets a mode with no submode by passing 0. */
#define phy_set_mode(phy, mode) phy_set_mode_ext(phy, mode, 0)
int phy_configure(struct phy *phy, union phy_configure_opts *opts);

struct phy *phy_get(struct device *dev, const char *string);
void phy_put(struct device *dev, struct phy *phy);
struct phy *devm_phy_get(struct device *dev, const char *string);
struct phy *devm_phy_optional_get(struct device *dev, const char *string);

struct phy *phy_create(struct device *dev, struct device_node *node, const struct phy_ops *ops);
struct phy *devm_phy_create(struct device *dev, struct device_node *node, const struct phy_ops *ops);
void phy_destroy(struct phy *phy);
struct phy *of_phy_simple_xlate(struct device *dev, const struct of_phandle_args *args);
struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct device_node *children,
						     struct module *owner,
						     struct phy *(*of_xlate)(struct device *dev,
									     const struct of_phandle_args *args));
/* Passes nullptr for both the children node and the owner module, leaving only the device and the
   translation function. */
#define devm_of_phy_provider_register(dev, xlate) __devm_of_phy_provider_register((dev), nullptr, nullptr, (xlate))
