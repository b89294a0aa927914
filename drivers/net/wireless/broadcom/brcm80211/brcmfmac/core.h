// The driver's core record, one per device, above the bus: the protocol,
// the primary interface and the cfg80211 layer.
#pragma once
#include <linux/device.h>
#include <linux/mutex.h>

#include "fwil.h"

struct brcmf_bus;
struct brcmf_msgbuf;
struct brcmf_cfg80211_info;

#define BRCMF_FEAT_WOWL BIT(0)

/* An interface of the firmware; only the primary one exists here. */
struct brcmf_if {
	struct brcmf_pub *drvr;
	int ifidx;
};

struct brcmf_pub {
	struct brcmf_bus *bus_if;
	struct brcmf_msgbuf *proto;
	struct brcmf_if *iflist[1];
	struct brcmf_cfg80211_info *config;
	u32 feat_flags;
	/* one control exchange at a time, with its buffer */
	struct mutex proto_block;
	char proto_buf[BRCMF_DCMD_MAXLEN];
};

/* Allocates the core record of the device whose driver data is its bus record. */
int brcmf_alloc(struct device *dev);
void brcmf_free(struct device *dev);
/* The bus is up: protocol, primary interface, firmware features, cfg80211. */
int brcmf_attach(struct device *dev);
void brcmf_detach(struct device *dev);

static inline bool brcmf_feat_is_enabled(struct brcmf_if *ifp, u32 feat)
{
	return ifp->drvr->feat_flags & feat;
}
