// The driver's log: every line carries the function that wrote it.
#pragma once
#include <linux/printk.h>

#define brcmf_err(fmt, ...) pr_err("brcmfmac: %s: " fmt, __func__, ##__VA_ARGS__)
#define brcmf_info(fmt, ...) pr_info("brcmfmac: %s: " fmt, __func__, ##__VA_ARGS__)
/* Debug traces by area, switchable through dynamic debug. */
#define brcmf_dbg(area, fmt, ...) pr_debug("brcmfmac: %s: " fmt, __func__, ##__VA_ARGS__)
