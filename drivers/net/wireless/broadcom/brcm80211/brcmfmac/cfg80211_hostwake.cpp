// Wake-on-WLAN by the host-wake line, for firmware without its own: on by
// default when the bus has the line; while suspended the firmware forwards
// only unicast frames (packet filter 100), keeps the association alive and
// saves power at its maximum; the resume undoes it.
#include <asm/byteorder.h>
#include <linux/slab.h>

#include "bus.h"
#include "cfg80211.h"
#include "core.h"
#include "debug.h"
#include "fwil.h"

#define BRCMF_HOSTWAKE_FILTER_ID 100

/* A pattern filter: the destination's group bit clear (unicast). */
struct brcmf_pkt_filter_le {
	__le32 id;
	__le32 type;
	__le32 negate_match;
	__le32 offset;
	__le32 size_bytes;
	u8 mask;
	u8 pattern;
} __attribute__((packed));

struct brcmf_pkt_filter_enable_le {
	__le32 id;
	__le32 enable;
};

static const struct wiphy_wowlan_support brcmf_wowlan_any = {
	.flags = WIPHY_WOWLAN_ANY,
};

void brcmf_hostwake_wowl_init(struct brcmf_cfg80211_info *cfg)
{
	struct wiphy *wiphy = cfg->wiphy;
	struct cfg80211_wowlan *wowl;

	if (!cfg->pub->bus_if->host_wake_available)
		return;
	wiphy->wowlan = &brcmf_wowlan_any;
	wowl = static_cast<struct cfg80211_wowlan *>(kzalloc(sizeof(*wowl), GFP_KERNEL));
	if (!wowl)
		return; /* supported, but off until user space asks */
	wowl->any = true;
	wiphy->wowlan_config = wowl;
}

/* Suspend: filter 100 added once per attach, then enabled; resume: disabled.
 * The firmware keeps the filter itself. */
static void brcmf_hostwake_filter(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp, bool enable)
{
	struct brcmf_pkt_filter_enable_le en = {cpu_to_le32(BRCMF_HOSTWAKE_FILTER_ID), cpu_to_le32(enable)};
	struct brcmf_pkt_filter_le pkt = {};
	s32 err;

	if (enable && !cfg->hostwake_filter_added) {
		pkt.id = cpu_to_le32(BRCMF_HOSTWAKE_FILTER_ID);
		pkt.size_bytes = cpu_to_le32(1);
		pkt.mask = 0x01;
		pkt.pattern = 0x00;
		err = brcmf_fil_iovar_data_set(ifp, "pkt_filter_add", &pkt, sizeof(pkt));
		if (err) {
			brcmf_err("pkt_filter_add failed: %d\n", err);
			return;
		}
		cfg->hostwake_filter_added = true;
	}
	brcmf_fil_iovar_int_set(ifp, "pkt_filter_mode", 1);
	err = brcmf_fil_iovar_data_set(ifp, "pkt_filter_enable", &en, sizeof(en));
	if (err)
		brcmf_err("pkt_filter_enable %d failed: %d\n", enable ? 1 : 0, err);
	cfg->hostwake_filter_enabled = enable && !err;
}

void brcmf_hostwake_suspend(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp)
{
	brcmf_hostwake_filter(cfg, ifp, true);
	/* the PCIe layer arms host-wake at D3 entry */
	brcmf_bus_wowl_config(cfg->pub->bus_if, true);
	cfg->hostwake_wowl_set = true;
	brcmf_keepalive_start(ifp, BRCMF_KEEPALIVE_SECONDS);
	if (!brcmf_fil_cmd_int_get(ifp, BRCMF_C_GET_PM, &cfg->wowl.pre_pmmode))
		cfg->hostwake_pm_saved = !brcmf_fil_cmd_int_set(ifp, BRCMF_C_SET_PM, BRCMF_PM_MAX);
}

void brcmf_hostwake_resume(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp)
{
	if (cfg->hostwake_filter_enabled && cfg->hostwake_filter_added)
		brcmf_hostwake_filter(cfg, ifp, false);
	cfg->hostwake_filter_enabled = false;
	if (cfg->hostwake_pm_saved) {
		brcmf_fil_cmd_int_set(ifp, BRCMF_C_SET_PM, cfg->wowl.pre_pmmode);
		cfg->hostwake_pm_saved = false;
	}
	/* a later suspend without wake-on-WLAN must not arm host-wake */
	if (cfg->hostwake_wowl_set) {
		brcmf_bus_wowl_config(cfg->pub->bus_if, false);
		cfg->hostwake_wowl_set = false;
	}
}
