// The wiphy and the system sleep as cfg80211 hands it to the driver: the
// firmware's own wake-on-WLAN when it has it, the host-wake line's when the
// bus has one, else plain power saving.
#include <asm/byteorder.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "bus.h"
#include "cfg80211.h"
#include "core.h"
#include "debug.h"
#include "fwil.h"

// The same bits configure "wowl" and are read back from "wowl_wakeind".
#define BRCMF_WOWL_ANY BIT(0)
#define BRCMF_WOWL_MAGIC BIT(1)
#define BRCMF_WOWL_DIS BIT(2)

/* The firmware's mkeep_alive record: no packet, only the period. */
struct brcmf_mkeep_alive_pkt_le {
	__le16 version;
	__le16 length;
	__le32 period_msec;
	__le16 len_bytes;
	u8 keep_alive_id;
} __attribute__((packed));

static const struct wiphy_wowlan_support brcmf_wowlan_support = {
	.flags = WIPHY_WOWLAN_ANY | WIPHY_WOWLAN_MAGIC_PKT | WIPHY_WOWLAN_DISCONNECT,
};

// The wiphy's private area holds only the cfg pointer, which brcmf_cfg80211_attach stores.
static struct brcmf_cfg80211_info *wiphy_to_cfg(struct wiphy *wiphy)
{
	return *static_cast<struct brcmf_cfg80211_info **>(wiphy_priv(wiphy));
}

// Sends version 1 with the interval turned into ms (30 s gives 30000), no packet bytes and id 0. A
// failure is only logged.
void brcmf_keepalive_start(struct brcmf_if *ifp, unsigned int interval)
{
	struct brcmf_mkeep_alive_pkt_le kalive = {};
	s32 ret;

	kalive.version = cpu_to_le16(1);
	kalive.period_msec = cpu_to_le32(interval * 1000);
	kalive.len_bytes = cpu_to_le16(0);
	kalive.keep_alive_id = 0;
	ret = brcmf_fil_iovar_data_set(ifp, "mkeep_alive", &kalive, sizeof(kalive));
	if (ret)
		brcmf_err("keep-alive packet config failed, ret=%d\n", ret);
}

static void brcmf_set_mpc(struct brcmf_if *ifp, int mpc)
{
	s32 err = brcmf_fil_iovar_int_set(ifp, "mpc", (u32)mpc);

	if (err)
		brcmf_err("fail to set mpc\n");
}

/* The firmware's own wake-on-WLAN, with what cfg80211 asked for. */
static void brcmf_configure_wowl(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp,
				 struct cfg80211_wowlan *wowl)
{
	struct brcmf_bus *bus_if = cfg->pub->bus_if;
	u32 wowl_config = 0;

	// The current PM mode is saved so that resume can restore it before PM_MAX is forced. Return
	// values are ignored.
	brcmf_fil_cmd_int_get(ifp, BRCMF_C_GET_PM, &cfg->wowl.pre_pmmode);
	brcmf_fil_cmd_int_set(ifp, BRCMF_C_SET_PM, BRCMF_PM_MAX);
	if (wowl->disconnect)
		wowl_config |= BRCMF_WOWL_DIS;
	if (wowl->magic_pkt)
		wowl_config |= BRCMF_WOWL_MAGIC;
	if (wowl->any)
		wowl_config |= BRCMF_WOWL_ANY;
	// For example, magic packet plus disconnect gives 0x6.
	brcmf_fil_iovar_int_set(ifp, "wowl", wowl_config);
	brcmf_fil_iovar_int_set(ifp, "wowl_activate", 1);
	brcmf_bus_wowl_config(bus_if, true);
	brcmf_keepalive_start(ifp, BRCMF_KEEPALIVE_SECONDS);
	// This flag is what makes resume read the wake reason and undo these settings.
	cfg->wowl.active = true;
}

static s32 brcmf_cfg80211_suspend(struct wiphy *wiphy, struct cfg80211_wowlan *wowl)
{
	struct brcmf_cfg80211_info *cfg = wiphy_to_cfg(wiphy);
	struct brcmf_if *ifp = cfg->pub->iflist[0];

	brcmf_dbg(TRACE, "Enter\n");
	/* nothing to do when the firmware is not up; no scans to stop */
	if (!ifp || cfg->pub->bus_if->state != BRCMF_BUS_UP)
		goto exit;

	// A NULL wowl means user space set no wake-on-WLAN. Otherwise the firmware's own WOWL is used
	// when it has one, else the host-wake path.
	if (!wowl) {
		/* no links to take down; power-save control on */
		brcmf_set_mpc(ifp, 1);
	} else if (brcmf_feat_is_enabled(ifp, BRCMF_FEAT_WOWL)) {
		brcmf_configure_wowl(cfg, ifp, wowl);
	} else {
		brcmf_hostwake_suspend(cfg, ifp);
	}

exit:
	// scan_status is cleared on every path, the early exit included. Suspend always returns 0, so
	// it never blocks system sleep.
	cfg->scan_status = 0;
	return 0;
}

static void brcmf_report_wowl_wakeind(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp)
{
	struct cfg80211_wowlan_wakeup wakeup_data = {};
	struct cfg80211_wowlan_wakeup *wakeup = NULL;
	u32 wakeind = 0;

	if (brcmf_fil_iovar_int_get(ifp, "wowl_wakeind", &wakeind)) {
		brcmf_err("Get wowl_wakeind failed\n");
		return;
	}
	// pattern_idx -1 means no pattern matched. A zero wakeind reports a NULL wakeup; the ANY bit
	// sets no field.
	wakeup_data.pattern_idx = -1;
	if (wakeind & BRCMF_WOWL_DIS)
		wakeup_data.disconnect = true;
	if (wakeind & BRCMF_WOWL_MAGIC)
		wakeup_data.magic_pkt = true;
	if (wakeind)
		wakeup = &wakeup_data;
	cfg80211_report_wowlan_wakeup(&cfg->wdev, wakeup, GFP_KERNEL);
}

static s32 brcmf_cfg80211_resume(struct wiphy *wiphy)
{
	struct brcmf_cfg80211_info *cfg = wiphy_to_cfg(wiphy);
	struct brcmf_if *ifp = cfg->pub->iflist[0];

	if (!ifp)
		return 0;
	// This always runs first; it undoes only what its own flags recorded, so it is a no-op after a
	// firmware-WOWL suspend.
	brcmf_hostwake_resume(cfg, ifp);
	if (cfg->wowl.active) {
		brcmf_report_wowl_wakeind(cfg, ifp);
		brcmf_fil_iovar_int_set(ifp, "wowl_activate", 0);
		brcmf_fil_cmd_int_set(ifp, BRCMF_C_SET_PM, cfg->wowl.pre_pmmode);
		brcmf_bus_wowl_config(cfg->pub->bus_if, false);
		cfg->wowl.active = false;
	}
	return 0;
}

static const struct cfg80211_ops brcmf_cfg80211_ops = {
	.suspend = brcmf_cfg80211_suspend,
	.resume = brcmf_cfg80211_resume,
	.set_wakeup = NULL,
};

/* Wake-on-WLAN as the firmware offers it, else by the host-wake line. */
static void brcmf_wiphy_wowl_params(struct wiphy *wiphy, struct brcmf_if *ifp)
{
	struct brcmf_cfg80211_info *cfg = wiphy_to_cfg(wiphy);

	// wiphy->wowlan must be set before wiphy_register. Without the WOWL feature, the host-wake
	// path advertises support only if the bus has the line.
	if (brcmf_feat_is_enabled(ifp, BRCMF_FEAT_WOWL)) {
		wiphy->wowlan = &brcmf_wowlan_support;
		return;
	}
	brcmf_hostwake_wowl_init(cfg);
}

int brcmf_cfg80211_attach(struct brcmf_pub *drvr)
{
	struct brcmf_cfg80211_info *cfg;
	struct wiphy *wiphy;
	int err;

	cfg = static_cast<struct brcmf_cfg80211_info *>(kzalloc(sizeof(*cfg), GFP_KERNEL));
	if (!cfg)
		return -ENOMEM;
	// The cfg lives in its own allocation; the wiphy carries just a pointer to it.
	wiphy = wiphy_new(&brcmf_cfg80211_ops, sizeof(struct brcmf_cfg80211_info *));
	if (!wiphy) {
		kfree(cfg);
		return -ENOMEM;
	}
	*static_cast<struct brcmf_cfg80211_info **>(wiphy_priv(wiphy)) = cfg;
	cfg->wiphy = wiphy;
	cfg->pub = drvr;
	cfg->wdev.wiphy = wiphy;
	set_wiphy_dev(wiphy, drvr->bus_if->dev);
	brcmf_wiphy_wowl_params(wiphy, drvr->iflist[0]);
	err = wiphy_register(wiphy);
	if (err) {
		brcmf_err("Could not register wiphy device (%d)\n", err);
		wiphy_free(wiphy);
		kfree(cfg);
		return err;
	}
	// drvr->config is set only on full success, so detach sees NULL after a failed attach.
	drvr->config = cfg;
	return 0;
}

void brcmf_cfg80211_detach(struct brcmf_pub *drvr)
{
	struct brcmf_cfg80211_info *cfg = drvr->config;

	if (!cfg)
		return;
	// Clearing config first makes a second detach a no-op.
	drvr->config = NULL;
	wiphy_unregister(cfg->wiphy);
	wiphy_free(cfg->wiphy);
	kfree(cfg);
}
