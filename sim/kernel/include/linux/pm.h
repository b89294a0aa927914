#pragma once
/* Power management: the PM core fills these in. */
struct device;
struct dev_pm_ops;

struct dev_pm_info {
};
