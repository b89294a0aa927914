// cfg80211 as far as a FullMAC driver's sleep needs it: the wiphy (device
// "phy%d" under the hardware's device, in class ieee80211), its wake-on-WLAN
// support and configuration, the driver's suspend and resume, and the wake
// report. No nl80211: nl80211_set_wowlan()/nl80211_get_wowlan() stand in for
// the netlink requests that set and read the configuration.
#pragma once
#include <linux/device.h>
#include <linux/types.h>

struct wiphy;

/* What a device can wake on (wiphy->wowlan). */
enum wiphy_wowlan_support_flags {
	WIPHY_WOWLAN_ANY = BIT(0),
	WIPHY_WOWLAN_MAGIC_PKT = BIT(1),
	WIPHY_WOWLAN_DISCONNECT = BIT(2),
	WIPHY_WOWLAN_NET_DETECT = BIT(7),
};

struct wiphy_wowlan_support {
	u32 flags;
	int n_patterns;
	int pattern_max_len;
	int pattern_min_len;
	int max_nd_match_sets;
};

/* What user space asked to wake on (wiphy->wowlan_config). */
struct cfg80211_wowlan {
	bool any, disconnect, magic_pkt, gtk_rekey_failure, eap_identity_req, four_way_handshake, rfkill_release;
	int n_patterns;
};

/* Why the device woke the system; a report without one means it did not. */
struct cfg80211_wowlan_wakeup {
	bool disconnect, magic_pkt, gtk_rekey_failure, eap_identity_req, four_way_handshake, rfkill_release,
		packet_80211, tcp_match, tcp_connlost, tcp_nomoretokens;
	s32 pattern_idx;
	u32 packet_present_len, packet_len;
	const void *packet;
};

struct wireless_dev {
	struct wiphy *wiphy;
	u32 iftype;
};

struct cfg80211_ops {
	int (*suspend)(struct wiphy *wiphy, struct cfg80211_wowlan *wow);
	int (*resume)(struct wiphy *wiphy);
	void (*set_wakeup)(struct wiphy *wiphy, bool enabled);
};

struct wiphy {
	const struct wiphy_wowlan_support *wowlan;
	/* owned by cfg80211: freed with the wiphy or when replaced */
	struct cfg80211_wowlan *wowlan_config;
	bool registered;
	struct device dev;
	const struct cfg80211_ops *ops;
	char priv[] __attribute__((aligned(32)));
};

struct wiphy *wiphy_new(const struct cfg80211_ops *ops, int sizeof_priv);
int wiphy_register(struct wiphy *wiphy);
void wiphy_unregister(struct wiphy *wiphy);
void wiphy_free(struct wiphy *wiphy);

static inline void *wiphy_priv(struct wiphy *wiphy)
{
	return &wiphy->priv;
}

static inline void set_wiphy_dev(struct wiphy *wiphy, struct device *dev)
{
	wiphy->dev.parent = dev;
}

static inline const char *wiphy_name(const struct wiphy *wiphy)
{
	return dev_name(&wiphy->dev);
}

void cfg80211_report_wowlan_wakeup(struct wireless_dev *wdev, struct cfg80211_wowlan_wakeup *wakeup, gfp_t gfp);

/* The netlink stand-in: a configuration checked against the wiphy's support
 * (NULL clears it), and the one in force. */
int nl80211_set_wowlan(struct wiphy *wiphy, const struct cfg80211_wowlan *wow);
const struct cfg80211_wowlan *nl80211_get_wowlan(struct wiphy *wiphy);
