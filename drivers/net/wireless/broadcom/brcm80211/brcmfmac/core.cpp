// The driver's core: the record above the bus, the primary interface, and
// bringing the layers up once the bus is. No net device, no data path.
#include <linux/slab.h>
#include <linux/string.h>

#include "bus.h"
#include "cfg80211.h"
#include "core.h"
#include "debug.h"
#include "fwil.h"
#include "proto.h"

// The bus record must already be the device's driver data. Only the core record and its mutex are
// set up here; the protocol and the interface come later, in brcmf_attach.
int brcmf_alloc(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));
	struct brcmf_pub *drvr = static_cast<struct brcmf_pub *>(kzalloc(sizeof(*drvr), GFP_KERNEL));

	if (!drvr)
		return -ENOMEM;
	drvr->bus_if = bus_if;
	mutex_init(&drvr->proto_block);
	bus_if->drvr = drvr;
	return 0;
}

void brcmf_free(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));

	// Returns quietly when no record exists, and clears the pointer so that a second call does
	// nothing.
	if (!bus_if || !bus_if->drvr)
		return;
	kfree(bus_if->drvr);
	bus_if->drvr = NULL;
}

/* The features the firmware names in its "cap" variable. */
static void brcmf_feat_attach(struct brcmf_pub *drvr)
{
	char caps[256] = {};
	char *word, *rest = caps;

	// The get sends 255 zero bytes after the name and copies back at most 255 bytes, so caps[255]
	// stays NUL and strsep finds an end. On any error, no feature is set.
	if (brcmf_fil_iovar_data_get(drvr->iflist[0], "cap", caps, sizeof(caps) - 1))
		return;
	// strsep splits in place on single spaces: "wowl mchan" yields "wowl" and then "mchan".
	// Doubled spaces yield empty words, which match nothing.
	while ((word = strsep(&rest, " ")) != NULL)
		if (!strcmp(word, "wowl"))
			drvr->feat_flags |= BRCMF_FEAT_WOWL;
}

int brcmf_attach(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));
	struct brcmf_pub *drvr = bus_if->drvr;
	struct brcmf_if *ifp;
	int ret;

	ret = brcmf_proto_attach(drvr);
	if (ret) {
		brcmf_err("brcmf_prot_attach failed\n");
		return ret;
	}
	ifp = static_cast<struct brcmf_if *>(kzalloc(sizeof(*ifp), GFP_KERNEL));
	if (!ifp) {
		ret = -ENOMEM;
		goto fail;
	}
	ifp->drvr = drvr;
	ifp->ifidx = 0;
	drvr->iflist[0] = ifp;
	// Must come after iflist[0] is set, because the cap query goes out on the primary interface.
	brcmf_feat_attach(drvr);
	ret = brcmf_cfg80211_attach(drvr);
	if (ret) {
		brcmf_err("failed: %d\n", ret);
		goto fail;
	}
	return 0;
fail:
	// Undoes the protocol and the interface; the core record itself stays until brcmf_free.
	brcmf_detach(dev);
	return ret;
}

void brcmf_detach(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));
	struct brcmf_pub *drvr = bus_if ? bus_if->drvr : NULL;

	if (!drvr)
		return;
	brcmf_cfg80211_detach(drvr);
	kfree(drvr->iflist[0]);
	drvr->iflist[0] = NULL;
	brcmf_proto_detach(drvr);
	drvr->feat_flags = 0;
}
