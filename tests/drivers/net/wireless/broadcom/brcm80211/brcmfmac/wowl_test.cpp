// Wake-on-WLAN across system sleep: what the firmware is told on the way
// down and up (every control message as the chip reads it off the submit
// ring), the host-wake line armed only when wake-on-WLAN is on, and a
// unicast frame waking the handset while a multicast one does not.
#include "brcmfmac_fixture.h"
#include "net/wireless/core.h"

namespace {

using namespace brcmfmac_test;
using Control = vesk::hw::Bcm4375::Control;

std::vector<uint8_t> le32(uint32_t v)
{
	return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

Control var(const char *name, std::vector<uint8_t> bytes)
{
	return {263, name, std::move(bytes)};
}

const Control filter_add = var("pkt_filter_add", {0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0});
const Control filter_mode = var("pkt_filter_mode", le32(1));
const Control filter_on = var("pkt_filter_enable", {0x64, 0, 0, 0, 1, 0, 0, 0});
const Control filter_off = var("pkt_filter_enable", {0x64, 0, 0, 0, 0, 0, 0, 0});
const Control keep_alive = var("mkeep_alive", {1, 0, 0, 0, 0x30, 0x75, 0, 0, 0, 0, 0});
const Control get_pm = {85, "", {}};
const Control pm_max = {86, "", le32(1)};
const Control pm_back = {86, "", le32(2)}; // the firmware's mode before the sleep
const Control mpc_on = var("mpc", le32(1));

std::string describe(const std::vector<Control> &cs)
{
	std::string out;
	for (const auto &c : cs) {
		out += "\n  " + std::to_string(c.cmd) + " " + c.name + ":";
		for (uint8_t b : c.data) {
			char hex[4];
			snprintf(hex, sizeof(hex), " %02x", b);
			out += hex;
		}
	}
	return out;
}

class BrcmfmacWowl : public Brcmfmac {
protected:
	// The control messages the chip took since the last call.
	std::vector<Control> new_controls()
	{
		const auto &all = chip->controls();
		std::vector<Control> out(all.begin() + (long)seen, all.end());
		seen = all.size();
		return out;
	}
	void skip_controls() { seen = chip->controls().size(); }
	// What the chip and the line look like in the middle of a freeze sleep.
	struct InSleep {
		bool filter = false, d3 = false;
		uint32_t pm = 0, keep_alive = 0;
		int armed = -1, depth = -1;
	};
	InSleep freeze_and_look(unsigned wake_ms = 300, std::function<void()> in_sleep = nullptr)
	{
		InSleep seen_in_sleep;
		auto &s = vesk::sched();
		int irq = host_wake_irq();
		s.add_event(s.now() + 100'000'000, vesk::EventClass::Hardware, [&, irq] {
			seen_in_sleep = {chip->filter_enabled(100), chip->in_d3(), chip->pm_mode(), chip->keep_alive_ms(),
					 atomic_read(&devinfo()->host_wake_armed),
					 irq > 0 ? (int)vesk::irq::disable_depth((unsigned)irq) : -1};
			if (in_sleep)
				in_sleep();
		});
		EXPECT_EQ(freeze(wake_ms), 0);
		return seen_in_sleep;
	}
	size_t seen = 0;
};

#define EXPECT_CONTROLS(got, ...)                                                                                     \
	do {                                                                                                           \
		std::vector<Control> want_ = __VA_ARGS__;                                                              \
		std::vector<Control> got_ = (got);                                                                     \
		EXPECT_EQ(got_, want_) << "got" << describe(got_) << "\nwanted" << describe(want_);                    \
	} while (0)

// The default wake-on-WLAN of a line without the firmware's own: the filter
// added once, then only enabled; keep-alive and maximum power saving; the
// resume undoes it all, and clearing the configuration takes it all away.
TEST_F(BrcmfmacWowl, EachSuspendFiltersAndEachResumeUndoes)
{
	start();
	ASSERT_NE(wiphy(), nullptr);
	ASSERT_NE(wiphy()->wowlan, nullptr);
	EXPECT_EQ(wiphy()->wowlan->flags, (u32)WIPHY_WOWLAN_ANY);
	ASSERT_NE(nl80211_get_wowlan(wiphy()), nullptr);
	EXPECT_TRUE(nl80211_get_wowlan(wiphy())->any);
	skip_controls();

	// enough cycles to wrap both control rings more than once
	for (int cycle = 0; cycle < 5; cycle++) {
		SCOPED_TRACE("cycle " + std::to_string(cycle));
		InSleep in = freeze_and_look();
		EXPECT_TRUE(in.filter);
		EXPECT_TRUE(in.d3);
		EXPECT_EQ(in.pm, 1u);
		EXPECT_EQ(in.keep_alive, 30000u);
		EXPECT_EQ(in.armed, 1);
		EXPECT_EQ(in.depth, 0);
		if (cycle == 0) {
			EXPECT_CONTROLS(new_controls(), {filter_add, filter_mode, filter_on, keep_alive, get_pm, pm_max,
							 filter_mode, filter_off, pm_back});
		} else {
			EXPECT_CONTROLS(new_controls(), {filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode,
							 filter_off, pm_back});
		}
		EXPECT_FALSE(chip->filter_enabled(100));
		EXPECT_EQ(chip->pm_mode(), 2u);
		EXPECT_FALSE(devinfo()->wowl_enabled); // switched off again by the resume
		EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
	}
	EXPECT_EQ(chip->host_mailbox().size(), 10u); // D3 and D0 inform each time
	EXPECT_EQ(count("failed"), 0u);

	// user space clears the configuration: no filter, no arming
	ASSERT_EQ(nl80211_set_wowlan(wiphy(), nullptr), 0);
	InSleep in = freeze_and_look();
	EXPECT_FALSE(in.filter);
	EXPECT_EQ(in.pm, 2u);
	EXPECT_EQ(in.armed, 0);
	EXPECT_EQ(in.depth, 1);
	EXPECT_CONTROLS(new_controls(), {mpc_on});

	// and sets it again
	struct cfg80211_wowlan any = {};
	any.any = true;
	ASSERT_EQ(nl80211_set_wowlan(wiphy(), &any), 0);
	in = freeze_and_look();
	EXPECT_TRUE(in.filter);
	EXPECT_EQ(in.armed, 1);
	EXPECT_CONTROLS(new_controls(),
			{filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off, pm_back});
	// what the line cannot wake on is refused
	struct cfg80211_wowlan magic = {};
	magic.magic_pkt = true;
	EXPECT_EQ(nl80211_set_wowlan(wiphy(), &magic), -EINVAL);
	EXPECT_TRUE(nl80211_get_wowlan(wiphy())->any);
}

// A message the firmware refuses is reported and never fails the sleep; the
// resume sends only what undoes what took.
TEST_F(BrcmfmacWowl, RefusedMessages)
{
	struct Case {
		const char *refused;
		bool in_sleep_only; // refused only once the system sleeps (by the resume)
		std::string line;
		std::vector<Control> first, second;
		uint32_t pm_in_sleep;
		bool filter_in_sleep;
	};
	const std::string hw = "brcmfmac: brcmf_hostwake_filter: ";
	const Case cases[] = {
		{"pkt_filter_add",
		 false,
		 hw + "pkt_filter_add failed: -52",
		 {filter_add, keep_alive, get_pm, pm_max, pm_back},
		 {filter_add, keep_alive, get_pm, pm_max, pm_back},
		 1,
		 false},
		{"pkt_filter_enable",
		 false,
		 hw + "pkt_filter_enable 1 failed: -52",
		 {filter_add, filter_mode, filter_on, keep_alive, get_pm, pm_max, pm_back},
		 {filter_mode, filter_on, keep_alive, get_pm, pm_max, pm_back},
		 1,
		 false},
		{"pkt_filter_enable",
		 true,
		 hw + "pkt_filter_enable 0 failed: -52",
		 {filter_add, filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off, pm_back},
		 {filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off, pm_back},
		 1,
		 true},
		{"mkeep_alive",
		 false,
		 "brcmfmac: brcmf_keepalive_start: keep-alive packet config failed, ret=-52",
		 {filter_add, filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off, pm_back},
		 {filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off, pm_back},
		 1,
		 true},
		{"85",
		 false,
		 "",
		 {filter_add, filter_mode, filter_on, keep_alive, get_pm, filter_mode, filter_off},
		 {filter_mode, filter_on, keep_alive, get_pm, filter_mode, filter_off},
		 2,
		 true},
		{"86",
		 false,
		 "",
		 {filter_add, filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off},
		 {filter_mode, filter_on, keep_alive, get_pm, pm_max, filter_mode, filter_off},
		 2,
		 true},
	};
	bool first = true;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.refused) + (c.in_sleep_only ? " by the resume" : ""));
		if (!first) {
			TearDown();
			SetUp();
			seen = 0;
		}
		first = false;
		start();
		skip_controls();
		auto refuse = [&] { ASSERT_EQ(machine().set_knob({CHIP, "fails", c.refused}), ""); };
		auto accept = [&] { ASSERT_EQ(machine().set_knob({CHIP, "fails", ""}), ""); };
		for (int cycle = 0; cycle < 2; cycle++) {
			SCOPED_TRACE("cycle " + std::to_string(cycle));
			if (!c.in_sleep_only)
				refuse();
			InSleep in = freeze_and_look(300, c.in_sleep_only ? std::function<void()>(refuse) : nullptr);
			accept();
			EXPECT_EQ(in.filter, c.filter_in_sleep);
			EXPECT_EQ(in.pm, c.pm_in_sleep);
			EXPECT_EQ(in.armed, 1); // wake-on-WLAN stays on whatever the firmware refused
			EXPECT_CONTROLS(new_controls(), cycle == 0 ? c.first : c.second);
			if (!c.line.empty()) {
				EXPECT_EQ(count(c.line), cycle + 1u) << c.line;
			}
			EXPECT_EQ(chip->pm_mode(), 2u);
			EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
		}
	}
}

// Firmware with a wake-on-WLAN of its own: the driver's own configuration,
// no filter, and its wake reason reported through cfg80211.
TEST_F(BrcmfmacWowl, FirmwareWithItsOwnWakeOnWlan)
{
	start("host_wake=gpa2:3", {{CHIP, "fw_wowl", "1"}});
	ASSERT_NE(wiphy(), nullptr);
	ASSERT_NE(wiphy()->wowlan, nullptr);
	EXPECT_EQ(wiphy()->wowlan->flags,
		  (u32)(WIPHY_WOWLAN_ANY | WIPHY_WOWLAN_MAGIC_PKT | WIPHY_WOWLAN_DISCONNECT));
	EXPECT_EQ(nl80211_get_wowlan(wiphy()), nullptr); // nothing on by default
	skip_controls();

	// user space turns it on; a multicast frame is dropped, a unicast one wakes
	struct cfg80211_wowlan any = {};
	any.any = true;
	ASSERT_EQ(nl80211_set_wowlan(wiphy(), &any), 0);
	size_t reports = vesk::cfg80211::wake_reports().size();
	InSleep in = freeze_and_look(5000, [&] {
		chip->receive_frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb});
		EXPECT_FALSE(chip->host_wake_level());
		chip->receive_frame({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
	});
	EXPECT_TRUE(chip->controls().size() > seen);
	EXPECT_TRUE(in.d3);
	EXPECT_EQ(in.pm, 1u);
	EXPECT_EQ(in.keep_alive, 30000u);
	EXPECT_TRUE(chip->frames_forwarded() == 1 && chip->frames_filtered() == 1);
	EXPECT_EQ(vesk::User().read_file("/sys/power/pm_wakeup_irq"), std::to_string(host_wake_irq()) + "\n");
	EXPECT_CONTROLS(new_controls(), {get_pm, pm_max, var("wowl", le32(1)), var("wowl_activate", le32(1)), keep_alive,
					 {262, "wowl_wakeind", le32(0)}, var("wowl_activate", le32(0)), pm_back});
	EXPECT_FALSE(chip->wowl_active());
	const auto &r = vesk::cfg80211::wake_reports();
	ASSERT_EQ(r.size(), reports + 1);
	EXPECT_EQ(r.back().wiphy, dev_name(&wiphy()->dev));
	EXPECT_TRUE(r.back().wakeup.has_value()); // woken by the firmware's wake-on-WLAN
	EXPECT_EQ(chip->filter_enabled(100), false);
	EXPECT_EQ(count("pkt_filter"), 0u);
}

// Without a host-wake line nothing is advertised: cfg80211 passes no
// configuration and the plain suspend runs.
TEST_F(BrcmfmacWowl, NoLineNoWakeOnWlan)
{
	start("");
	ASSERT_NE(wiphy(), nullptr);
	EXPECT_EQ(wiphy()->wowlan, nullptr);
	EXPECT_EQ(nl80211_get_wowlan(wiphy()), nullptr);
	struct cfg80211_wowlan any = {};
	any.any = true;
	EXPECT_EQ(nl80211_set_wowlan(wiphy(), &any), -EOPNOTSUPP);
	skip_controls();
	InSleep in = freeze_and_look();
	EXPECT_TRUE(in.d3);
	EXPECT_FALSE(in.filter);
	EXPECT_CONTROLS(new_controls(), {mpc_on});
	EXPECT_FALSE(devinfo()->wowl_enabled);
	EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10}));
}

// The wiphy is the PCI device's child in class ieee80211: it goes to sleep
// before the chip's D3 and wakes after its D0.
TEST_F(BrcmfmacWowl, TheWiphySleepsInsideTheDevice)
{
	start();
	ASSERT_NE(wiphy(), nullptr);
	std::string name = dev_name(&wiphy()->dev);
	EXPECT_EQ(name.rfind("phy", 0), 0u);
	EXPECT_EQ(wiphy()->dev.parent, &pdev()->dev);
	EXPECT_TRUE(vesk::User().exists("/sys/class/ieee80211/" + name));
	skip_controls();
	// with the bus down the messages would not reach the chip: the suspend's
	// six come before D3, the resume's three after D0
	size_t in_sleep = 0;
	freeze_and_look(300, [&] { in_sleep = chip->controls().size() - seen; });
	EXPECT_EQ(in_sleep, 6u);
	EXPECT_EQ(new_controls().size(), 9u);
	EXPECT_EQ(count("bus is down"), 0u);
	ASSERT_EQ(vesk::rmmod("brcmfmac"), 0);
	EXPECT_FALSE(vesk::User().exists("/sys/class/ieee80211/" + name));
}

// Mailbox values as msgbuf messages when the firmware wants them so: D3
// and D0 inform go out on the submit ring, the D3 ack comes back on the
// complete ring.
TEST_F(BrcmfmacWowl, MailboxValuesAsMessages)
{
	start("host_wake=gpa2:3", {{CHIP, "shared_flags", "0x10000000"}});
	ASSERT_NE(bus(), nullptr);
	EXPECT_TRUE(devinfo()->shared.mbdata_via_msgbuf);
	InSleep in = freeze_and_look();
	EXPECT_TRUE(in.d3);
	EXPECT_EQ(in.armed, 1);
	EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10}));
	EXPECT_EQ(chip->mailbox_messages(), 2u);
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
	// and through the mailbox word otherwise
	TearDown();
	SetUp();
	start();
	EXPECT_FALSE(devinfo()->shared.mbdata_via_msgbuf);
	ASSERT_EQ(freeze(300), 0);
	EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10}));
	EXPECT_EQ(chip->mailbox_messages(), 0u);
}

} // namespace
