/*
 * Matching a device against a driver's of_device_id table and fetching the matched entry's data.
 */
#pragma once
#include <linux/device.h>
#include <linux/of.h>

const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev);
const void *of_device_get_match_data(const struct device *dev);
int of_driver_match_device(struct device *dev, const struct device_driver *drv);
