// The driver's core: the record above the bus. The interfaces, protocol and
// cfg80211 layers that hang from it in a full driver are not built here.
#include <linux/slab.h>

#include "bus.h"
#include "core.h"

int brcmf_alloc(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));
	struct brcmf_pub *drvr = static_cast<struct brcmf_pub *>(kzalloc(sizeof(*drvr), GFP_KERNEL));

	if (!drvr)
		return -ENOMEM;
	drvr->bus_if = bus_if;
	bus_if->drvr = drvr;
	return 0;
}

void brcmf_free(struct device *dev)
{
	struct brcmf_bus *bus_if = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));

	if (!bus_if || !bus_if->drvr)
		return;
	kfree(bus_if->drvr);
	bus_if->drvr = NULL;
}
