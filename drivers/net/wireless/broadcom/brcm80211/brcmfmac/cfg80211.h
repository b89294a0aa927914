// The driver's cfg80211 layer: one record per wiphy, the wiphy's wake-on-WLAN
// and the system sleep as cfg80211 hands it over. No interfaces, scans or
// connections: a wiphy, its sleep, and the firmware's own wake-on-WLAN.
#pragma once
#include <net/cfg80211.h>

#include <linux/types.h>

struct brcmf_pub;
struct brcmf_if;

#define BRCMF_SCAN_STATUS_BUSY 0
/* Power-save mode and keep-alive period (s) while the host sleeps. */
#define BRCMF_PM_MAX 1
#define BRCMF_KEEPALIVE_SECONDS 30

/* The firmware's own wake-on-WLAN across one suspend. */
struct brcmf_cfg80211_wowl {
	bool active;
	u32 pre_pmmode; /* power-save mode in force before the suspend */
};

struct brcmf_cfg80211_info {
	struct wiphy *wiphy;
	struct brcmf_pub *pub;
	struct wireless_dev wdev;
	struct brcmf_cfg80211_wowl wowl;
	unsigned long scan_status;
	/* host-wake line's wake-on-WLAN (see cfg80211_hostwake.cpp) */
	bool hostwake_filter_added;
	bool hostwake_filter_enabled;
	bool hostwake_pm_saved;
	bool hostwake_wowl_set;
};

int brcmf_cfg80211_attach(struct brcmf_pub *drvr);
void brcmf_cfg80211_detach(struct brcmf_pub *drvr);

/* The driver's keep-alive while it sleeps (30 s); failures are reported only. */
void brcmf_keepalive_start(struct brcmf_if *ifp, unsigned int interval);

/* Wake-on-WLAN by the host-wake line, for firmware without its own. */
void brcmf_hostwake_wowl_init(struct brcmf_cfg80211_info *cfg);
void brcmf_hostwake_suspend(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp);
void brcmf_hostwake_resume(struct brcmf_cfg80211_info *cfg, struct brcmf_if *ifp);
