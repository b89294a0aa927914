// What the stand-in's cfg80211 keeps for user space to see: the wake reports
// that nl80211 would have sent as events.
#pragma once

#include <net/cfg80211.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::cfg80211 {

struct WakeReport {
	std::string wiphy;
	std::optional<cfg80211_wowlan_wakeup> wakeup; // none: not woken by wake-on-WLAN
};

const std::vector<WakeReport> &wake_reports();

} // namespace vesk::cfg80211
