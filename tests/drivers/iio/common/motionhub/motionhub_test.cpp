// motionhub: probe, the hub's boot with its patch, the service thread and
// its recovery, as the BCM4775 model and the kernel log show them.
#include <linux/errno.h>

#include "bcm4775/bcm4775.h"
#include "bcm4775/bcm4775_image.h"
#include "core/sched.h"
#include "handset_fixture.h"
#include "machine.h"
#include "module/loader.h"
#include "wiring/hub.h"

#include <string>
#include <vector>

namespace {

using vesk::hw::Bcm4775;

class Motionhub : public vesk::test::HandsetTest {
protected:
	Bcm4775 *hub = nullptr;

	void power_up(const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		// The panel scanning out the boot picture is no part of these tests.
		std::vector<vesk::handset::KnobSetting> all = {{"decon0", "te_stops", "1"}};
		all.insert(all.end(), knobs.begin(), knobs.end());
		boot(all);
		hub = vesk::handset::hub_chip(machine());
		ASSERT_NE(hub, nullptr);
	}
	void start(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		power_up(knobs);
		ASSERT_EQ(vesk::modprobe("motionhub", args), 0);
	}
	void run_ms(uint64_t ms) { machine().run_for(ms * 1000000); }
	bool running() const { return !log_matching("running, sensors").empty(); }
};

TEST_F(Motionhub, BootsTheHubWithItsPatchAndInitialisesIt)
{
	start();
	run_ms(3000);
	EXPECT_TRUE(log_has("motionhub spi3.0: hub firmware 545126 (rev 1207) running, sensors 0x291")) << dmesg();
	EXPECT_EQ(hub->mode(), Bcm4775::Mode::firmware);
	EXPECT_EQ(hub->power_ups(), 1u);
	EXPECT_EQ(hub->jumps(), 1u);
	EXPECT_EQ(hub->patch_bytes(), 24u * 1024);
	ASSERT_FALSE(hub->commands().empty());
	EXPECT_EQ(hub->commands().front().cmd, 0x0f);
	EXPECT_EQ(hub->time_syncs_ns().size(), 1u);
}

} // namespace
