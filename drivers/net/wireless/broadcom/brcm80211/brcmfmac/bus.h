// The record the bus, protocol and cfg80211 layers share, and the
// operations a bus offers the layers above it.
#pragma once
#include <linux/device.h>
#include <linux/types.h>

struct brcmf_pub;
struct brcmf_pciedev_info;
struct brcmf_commonring;

enum brcmf_bus_state {
	BRCMF_BUS_DOWN, /* not ready for frame transfers */
	BRCMF_BUS_UP,   /* ready for frame transfers */
};

/* Who built the firmware: each vendor's firmware speaks its own dialect. */
enum brcmf_fwvendor {
	BRCMF_FWVENDOR_WCC,
	BRCMF_FWVENDOR_CYW,
	BRCMF_FWVENDOR_BCA,
	BRCMF_FWVENDOR_NUM,
};

struct brcmf_bus_ops {
	void (*stop)(struct device *dev);
	/* Turns the device's wake-on-WLAN setting on or off. */
	void (*wowl_config)(struct device *dev, bool enabled);
	/* A mailbox value the firmware sent as a message. */
	void (*d2h_mb_rx)(struct device *dev, u32 data);
};

struct brcmf_pciedev {
	struct brcmf_bus *bus;
	struct brcmf_pciedev_info *devinfo;
};

struct brcmf_bus {
	union {
		struct brcmf_pciedev *pcie;
	} bus_priv;
	struct device *dev;
	struct brcmf_pub *drvr;
	enum brcmf_bus_state state;
	bool wowl_supported;
	u32 chip;
	u32 chiprev;
	enum brcmf_fwvendor fwvid;
	const struct brcmf_bus_ops *ops;
	/* a host-wake line was set up at probe */
	bool host_wake_available;
	/* the control submit and complete rings, for the protocol */
	struct brcmf_commonring **commonrings;
};

static inline void brcmf_bus_change_state(struct brcmf_bus *bus, enum brcmf_bus_state state)
{
	bus->state = state;
}

static inline void brcmf_bus_wowl_config(struct brcmf_bus *bus, bool enabled)
{
	if (bus->ops->wowl_config)
		bus->ops->wowl_config(bus->dev, enabled);
}
