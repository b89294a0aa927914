// What the driver finds when it leaves D3: after suspend to idle the chip
// kept its PCIe state; after a firmware suspend it went through PERST#, and
// the word its firmware publishes decides between a hot resume and a new
// probe. And the chip's deep-sleep requests, counted and acknowledged.
#include "brcmfmac_fixture.h"
#include "net/wireless/core.h"

namespace {

using namespace brcmfmac_test;

constexpr const char *LEAVE = "brcmfmac: brcmf_pcie_pm_leave_D3: ";

class BrcmfmacResume : public Brcmfmac {
protected:
	// The waking interrupt as the sleep daemon finds it: pm_wakeup_irq, then
	// that number's line in /proc/interrupts, whose last word names the action.
	std::string waking_action()
	{
		vesk::User u;
		std::string irq = u.read_file("/sys/power/pm_wakeup_irq");
		if (irq.empty())
			return "";
		irq.pop_back();
		std::istringstream in(u.read_file("/proc/interrupts"));
		for (std::string l; std::getline(in, l);) {
			std::string num = l.substr(0, l.find(':'));
			num.erase(0, num.find_first_not_of(' '));
			if (num == irq)
				return l.substr(l.find_last_of(' ') + 1);
		}
		return "";
	}
	int deep(unsigned wake_ms = 1000)
	{
		EXPECT_EQ(vesk::User().write_file("/sys/power/mem_sleep", "deep"), 0);
		return sleep(wake_ms, "mem");
	}
	void frame_at(uint64_t ms, std::array<uint8_t, 6> destination)
	{
		auto &s = vesk::sched();
		s.add_event(s.now() + ms * 1'000'000, vesk::EventClass::Hardware,
			    [this, destination] { chip->receive_frame(destination); });
	}
	static constexpr std::array<uint8_t, 6> multicast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
	static constexpr std::array<uint8_t, 6> unicast = {0x02, 0x1a, 0x11, 0x42, 0x07, 0x9c};
};

// A freeze sleep end to end: the multicast frame is dropped by the chip and
// wakes nothing, the unicast one wakes the handset through host-wake.
TEST_F(BrcmfmacResume, AUnicastFrameWakesTheHandsetFromIdle)
{
	start();
	uint64_t t0 = vesk::sched().now();
	frame_at(1000, multicast);
	frame_at(3000, unicast);
	ASSERT_EQ(freeze(20000), 0);
	uint64_t slept = vesk::sched().now() - t0;
	EXPECT_GT(slept, 3'000'000'000ull);
	EXPECT_LT(slept, 3'500'000'000ull);
	EXPECT_EQ(chip->frames_filtered(), 1u);
	EXPECT_EQ(chip->frames_forwarded(), 1u);
	EXPECT_EQ(waking_action(), "brcmf_host_wake");
	EXPECT_EQ(count("after PERST#"), 0u);
	EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10}));
	EXPECT_FALSE(chip->filter_enabled(100));
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
}

struct AfterPerst {
	const char *name;
	std::vector<vesk::handset::KnobSetting> knobs;
	bool forget_address;     // the driver lost the address it saved (never learnt it)
	std::string line;        // after PERST#, or "" for none
	bool new_probe;
	std::string failure;     // the new probe's, or ""
};

const AfterPerst after_perst[] = {
	{"running", {}, false, "after PERST#: shared area at 0035f800, firmware running", false, ""},
	{"gone", {{CHIP, "wlan_reg_on_drops", "1"}}, false, "after PERST#: shared area at 00000000, firmware gone", true,
	 ""},
	{"no saved address", {}, true, "", true, ""},
	{"dead link", {{CHIP, "link_never_trains", "1"}}, false, "", true, "probe after resume failed, err=-19"},
};

class BrcmfmacAfterPerst : public BrcmfmacResume, public ::testing::WithParamInterface<AfterPerst> {};

// A firmware suspend: PERST# resets the chip's PCIe core; the word at RAM
// end - 4 tells whether the firmware survived.
TEST_P(BrcmfmacAfterPerst, TheFirmwareCheck)
{
	const AfterPerst &c = GetParam();
	start();
	struct brcmf_bus *old_bus = bus();
	std::string old_phy = dev_name(&wiphy()->dev);
	size_t controls = chip->controls().size();
	for (const auto &k : c.knobs)
		ASSERT_EQ(machine().set_knob(k), "");
	if (c.forget_address) {
		// while it sleeps, so that nothing on the way down needs it
		auto &s = vesk::sched();
		s.add_event(s.now() + 100'000'000, vesk::EventClass::Hardware,
			    [this] { devinfo()->shared.tcm_base_address = 0; });
	}
	uint64_t t0 = vesk::sched().now();
	ASSERT_EQ(deep(), 0);
	const uint64_t took = vesk::sched().now() - t0;
	machine().run_for(500'000'000); // a new probe loads the firmware
	if (c.line.empty()) {
		EXPECT_EQ(count("after PERST#"), 0u);
	} else {
		EXPECT_TRUE(log_has(LEAVE + c.line)) << dmesg();
	}
	EXPECT_EQ(count("probe after resume failed"), c.failure.empty() ? 0u : 1u);
	if (!c.failure.empty()) {
		EXPECT_TRUE(log_has(LEAVE + c.failure));
		EXPECT_EQ(bus(), nullptr);
		EXPECT_FALSE(vesk::User().exists("/sys/class/ieee80211/" + old_phy));
		// all-ones from a dead link is no chip: straight to the new probe, no mailbox polling
		EXPECT_LT(took, 1'500'000'000u);
		// the device stays bound without the driver's record: later sleeps pass it by
		ASSERT_EQ(freeze(1000), 0);
		ASSERT_EQ(deep(), 0);
		EXPECT_EQ(count("probe after resume failed"), 1u);
		return;
	}
	ASSERT_NE(bus(), nullptr);
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
	EXPECT_TRUE(chip->firmware_running());
	EXPECT_FALSE(chip->in_d3());
	EXPECT_EQ(count("firmware ready: shared area"), c.new_probe ? 2u : 1u);
	EXPECT_EQ(count("host wake on gpa2:3"), c.new_probe ? 2u : 1u);
	ASSERT_NE(wiphy(), nullptr);
	EXPECT_EQ(dev_name(&wiphy()->dev) == old_phy, !c.new_probe);
	EXPECT_EQ(vesk::User().exists("/sys/class/ieee80211/" + old_phy), !c.new_probe);
	std::vector<vesk::hw::Bcm4375::Control> since(chip->controls().begin() + (long)controls, chip->controls().end());
	if (c.new_probe) {
		(void)old_bus;
		// the new wiphy's default is on again; the old one's resume never ran
		ASSERT_NE(nl80211_get_wowlan(wiphy()), nullptr);
		EXPECT_EQ(since.back().name, "cap");
		EXPECT_FALSE(chip->filter_enabled(100));
	} else {
		EXPECT_EQ(bus(), old_bus);
		// the resume's own messages after D0 inform
		ASSERT_GE(since.size(), 3u);
		EXPECT_EQ(since[since.size() - 2].name, "pkt_filter_enable");
		EXPECT_EQ(since.back().cmd, 86u);
		EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10}));
	}
	// the line is there and armed again at the next sleep, and a unicast frame wakes it
	frame_at(500, unicast);
	ASSERT_EQ(freeze(5000), 0);
	EXPECT_EQ(waking_action(), "brcmf_host_wake");
	EXPECT_EQ(count("failed to resume"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrcmfmacAfterPerst, ::testing::ValuesIn(after_perst),
			 [](const ::testing::TestParamInfo<AfterPerst> &info) {
				 std::string n = info.param.name;
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

// A firmware suspend after one whose resume found no link: the root port runs
// its whole sequence again and trains; the chip's driver, gone with the dead
// link, stays gone.
TEST_F(BrcmfmacResume, ASleepAfterAResumeThatFoundNoLink)
{
	start();
	ASSERT_EQ(machine().set_knob({CHIP, "link_never_trains", "1"}), "");
	ASSERT_EQ(deep(), 0);
	machine().run_for(500'000'000);
	ASSERT_EQ(count("probe after resume failed"), 1u);
	ASSERT_EQ(bus(), nullptr);
	ASSERT_EQ(machine().set_knob({CHIP, "link_never_trains", "0"}), "");
	ASSERT_EQ(deep(), 0);
	machine().run_for(500'000'000);
	EXPECT_TRUE(vesk::handset::wifi_pcie(machine())->link_up());
	EXPECT_EQ(count("no link after the SoC sleep"), 1u);
	EXPECT_EQ(count("probe after resume failed"), 1u);
	EXPECT_EQ(bus(), nullptr);
}

// A deep cycle end to end: the unicast frame wakes the SoC through the
// always-on pin bank, the link comes back and the firmware is found running.
TEST_F(BrcmfmacResume, AUnicastFrameWakesTheHandsetFromDeepSleep)
{
	start();
	frame_at(1000, multicast);
	frame_at(2000, unicast);
	ASSERT_EQ(deep(20000), 0);
	EXPECT_EQ(waking_action(), "brcmf_host_wake");
	EXPECT_EQ(chip->frames_filtered(), 1u);
	EXPECT_EQ(chip->frames_forwarded(), 1u);
	EXPECT_TRUE(log_has(std::string(LEAVE) + "after PERST#: shared area at 0035f800, firmware running"));
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
	EXPECT_FALSE(chip->host_wake_level());
}

// Deep-sleep requests: counted, the first and every thousandth logged, and
// acknowledged only when mailbox values do not travel as messages.
TEST_F(BrcmfmacResume, DeepSleepRequests)
{
	for (bool msgbuf : {false, true}) {
		for (unsigned n : {1u, 2u, 999u, 1000u, 2000u}) {
			SCOPED_TRACE(std::to_string(n) + (msgbuf ? " as messages" : " in the mailbox"));
			TearDown();
			SetUp();
			start("", {{CHIP, "shared_flags", msgbuf ? "0x10000000" : "0x12000000"}});
			ASSERT_EQ(devinfo()->shared.mbdata_via_msgbuf, msgbuf);
			chip->request_deep_sleep(n);
			machine().run_for(n * 200'000ull + 10'000'000);
			ASSERT_EQ(chip->deep_sleep_requests_sent(), n);
			EXPECT_EQ(devinfo()->ds_req_count, n);
			EXPECT_EQ(chip->deep_sleep_acks(), msgbuf ? 0u : n);
			std::string how = msgbuf ? "not acked" : "acked";
			std::vector<std::string> want;
			for (unsigned i : {1u, 1000u, 2000u})
				if (i <= n)
					want.push_back("brcmfmac: brcmf_pcie_process_mb_data: deep sleep request " +
						       std::to_string(i) + " from the dongle, " + how);
			EXPECT_EQ(log_matching("deep sleep request"), want);
			EXPECT_EQ(vesk::irq::unhandled(pdev()->irq), 0u);
		}
	}
}

} // namespace
