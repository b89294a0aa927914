// Every probe failing at each allocation and at each resource it takes,
// then binding again with nothing left behind.
#include "clk/clk_internal.h"
#include "driver_nodes.h"
#include "lib/fault_inject.h"
#include "mm/failslab.h"
#include "mm/io_maps.h"

#include <fcntl.h>

#include <array>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::fault::Resource;
using vesk::test::Binding;
using vesk::test::DriverNodes;
using vesk::test::MODEM;
using vesk::test::QUIET_PANEL;

// A driver and what its bound device shows. Without a driver directory the
// module's init takes the resources: loading it is the bind, unloading the
// unbind.
struct ProbeCase {
	const char *name;
	Binding binding;
	std::vector<const char *> before; // modules loaded first: suppliers, the other half
	const char *node;                 // what the bound device shows (a pattern), if anything
	uint64_t settle_ms;               // the probe's part that runs after the bind returns
	// Whether every allocation of the bind is failed in turn. Not where
	// allocations below the driver fail its unwinding too: the camera
	// rails' I2C writes while the sensor powers down (the supply stays
	// enabled, as the kernel leaves it), the PCI core's bus scan.
	bool allocations = true;
	// The module whose device the driver binds to, where that device
	// builds its card once per binding (scanhost for the panel): unloaded
	// with the driver. Only the bootloader hands the panel over awake, so
	// each later bind is made on a machine booted afresh.
	const char *host = nullptr;
};

std::ostream &operator<<(std::ostream &os, const ProbeCase &c)
{
	return os << c.name;
}

Binding platform(const char *module, const char *driver, const char *device,
		 std::vector<vesk::handset::KnobSetting> knobs = QUIET_PANEL)
{
	return {module, driver, device, std::move(knobs)};
}

Binding by_module(const char *module, std::vector<vesk::handset::KnobSetting> knobs = QUIET_PANEL)
{
	return {module, nullptr, nullptr, std::move(knobs)};
}

const char *const CAMERA_RAILS[] = {"camrail_one", "camrail_two"};
const char *const CODECS[] = {"tonehall", "snd_soc_cs35l41_i2c", "snd_soc_cs47l92"};

const ProbeCase PROBE_CASES[] = {
	// Manual unbind is refused, so the module is loaded again instead.
	{"Scanhost", by_module("scanhost", {}), {},
	 "/sys/bus/mipi-dsi/devices/19030000.decon.0", 100},
	// The panel's probe with the card its attach builds, on a fresh machine
	// each time (see host): the DRM core's allocations fail too.
	{"Frontpane", by_module("frontpane", {}), {"edgelink", "scanhost"}, "/dev/dri/card0", 100, true, "scanhost"},
	{"Edgelink", platform("edgelink", "/sys/bus/platform/drivers/edgelink", "130b0000.displayport"), {}, nullptr,
	 100},
	{"Tonehall", platform("tonehall", "/sys/bus/platform/drivers/exynos9820-abox", "18c50000.abox"), {},
	 "/sys/kernel/debug/exynos9820-abox", 100},
	{"Tonecard", platform("tonecard", "/sys/bus/platform/drivers/vesk-madera", "sound"),
	 {std::begin(CODECS), std::end(CODECS)}, "/dev/snd/controlC0", 100},
	{"Edgetone", by_module("edgetone"), {}, "/dev/snd/controlC0", 100},
	{"Radiolane", by_module("radiolane"), {}, "/sys/bus/pci/devices/0000:01:00.0", 500},
	{"Brcmfmac", platform("brcmfmac", "/sys/bus/pci/drivers/brcmfmac", "0000:01:00.0"), {"radiolane"},
	 "/sys/class/ieee80211/phy*", 200},
	{"Modemkeeper", MODEM, {}, "/dev/umts_boot0", 0},
	{"Busnap", by_module("busnap"), {}, nullptr, 0},
	{"Lenspath", platform("lenspath", "/sys/bus/platform/drivers/lenspath", "1a440000.csis"),
	 {"camrail_one", "camrail_two", "pixelgrab"}, nullptr, 100},
	{"Pixelgrab", platform("pixelgrab", "/sys/bus/i2c/drivers/s5k3p9", "3-0010"),
	 {std::begin(CAMERA_RAILS), std::end(CAMERA_RAILS)}, nullptr, 100, false},
	{"CamrailOne", platform("camrail_one", "/sys/bus/i2c/drivers/s2mpb02", "2-0059"), {}, nullptr, 10},
	{"CamrailTwo", platform("camrail_two", "/sys/bus/i2c/drivers/s2mpb03", "2-0056"), {}, nullptr, 10},
	{"Torchlight", platform("torchlight", "/sys/bus/platform/drivers/s2mpb02-flash", "s2mpb02-flash"),
	 {"camrail_one"}, "/sys/class/leds/white:flash", 10},
	{"Motionhub", platform("motionhub", "/sys/bus/spi/drivers/motionhub", "spi3.0"), {},
	 "/sys/bus/iio/devices/iio:device0", 100},
	{"S5pMfc", platform("s5p_mfc", "/sys/bus/platform/drivers/s5p-mfc", "12c30000.codec"), {}, "/dev/video0",
	 100},
};

class ProbeFault : public DriverNodes, public ::testing::WithParamInterface<ProbeCase> {
protected:
	// What is held with the device unbound: clock handles, I/O mappings.
	size_t clock_handles = 0;
	size_t io_mappings = 0;

	void TearDown() override
	{
		vesk::mm::set_failslab(nullptr);
		vesk::fault::set_inject(nullptr);
		DriverNodes::TearDown();
	}
	const Binding &binding() const { return GetParam().binding; }
	bool by_module() const { return !binding().driver; }
	// A bind (or load) with the machine run until the probe is done.
	int attach()
	{
		const ProbeCase &c = GetParam();
		int ret = by_module() ? vesk::modprobe(c.binding.module) : bind(c.binding);
		run_ms(c.settle_ms);
		return ret;
	}
	int detach()
	{
		int ret = by_module() ? vesk::rmmod(binding().module) : unbind(binding());
		if (!ret && GetParam().host)
			ret = vesk::rmmod(GetParam().host);
		return ret;
	}
	// Before a bind, with nothing failing: for a driver whose host is gone,
	// a machine booted afresh with the modules before (the host last)
	// loaded. What it holds is taken with the host loaded once and
	// unloaded: what the kernel makes once and keeps is no part of a bind.
	void prepare_bind()
	{
		const char *host = GetParam().host;
		if (!host || vesk::module_loaded(host))
			return;
		ASSERT_TRUE(machine().kernel().bugs().empty()) << vesk::describe(machine().kernel().bugs()[0]);
		for (const auto &v : machine().checker().take())
			ADD_FAILURE() << "protocol violation: " << v.model << ": " << v.text;
		machine().kernel().report_hook = [](const vesk::BugReport &b) {
			ADD_FAILURE() << "kernel reported at shutdown " << vesk::describe(b);
		};
		machine_.reset();
		ASSERT_NO_FATAL_FAILURE(HandsetTest::SetUp());
		boot(binding().knobs);
		for (const char *m : GetParam().before)
			ASSERT_EQ(vesk::modprobe(m), 0) << m;
		run_ms(GetParam().settle_ms);
		ASSERT_EQ(vesk::rmmod(host), 0);
		clock_handles = vesk::clk::handles();
		io_mappings = vesk::mm::io_mappings();
		ASSERT_EQ(vesk::modprobe(host), 0);
	}
	bool shows_node() { return !GetParam().node || !user.glob(GetParam().node).empty(); }
	bool attached()
	{
		if (by_module())
			return vesk::module_loaded(binding().module);
		return user.exists(std::string(binding().driver) + "/" + binding().device);
	}
	// Loads the module and takes the device back from its driver.
	void start()
	{
		boot(binding().knobs);
		for (const char *m : GetParam().before)
			ASSERT_EQ(vesk::modprobe(m), 0) << m;
		ASSERT_EQ(vesk::modprobe(binding().module), 0);
		run_ms(GetParam().settle_ms);
		ASSERT_TRUE(attached());
		ASSERT_TRUE(shows_node()) << dmesg();
		ASSERT_EQ(detach(), 0);
		ASSERT_FALSE(attached());
		clock_handles = vesk::clk::handles();
		io_mappings = vesk::mm::io_mappings();
	}
	void expect_nothing_held()
	{
		EXPECT_EQ(vesk::clk::handles(), clock_handles) << "clock handles not put";
		EXPECT_EQ(vesk::mm::io_mappings(), io_mappings) << "I/O mappings not unmapped";
		ASSERT_TRUE(machine().kernel().bugs().empty()) << vesk::describe(machine().kernel().bugs()[0]);
	}
	// After a bind that failed or worked: gone, with nothing reported, and
	// a bind with nothing failing works.
	void expect_clean_rebind()
	{
		if (attached()) {
			ASSERT_EQ(detach(), 0);
		}
		if (GetParam().node) {
			EXPECT_TRUE(user.glob(GetParam().node).empty());
		}
		ASSERT_NO_FATAL_FAILURE(expect_nothing_held());
		ASSERT_NO_FATAL_FAILURE(prepare_bind());
		ASSERT_EQ(attach(), 0);
		EXPECT_TRUE(attached());
		EXPECT_TRUE(shows_node());
		ASSERT_EQ(detach(), 0);
		ASSERT_NO_FATAL_FAILURE(expect_nothing_held());
	}
	// A bind with a fault armed, which `disarm` clears, then a clean rebind.
	void failing_bind(const std::function<void()> &disarm)
	{
		int ret = attach();
		disarm();
		if (ret < 0) {
			EXPECT_FALSE(attached());
		}
		ASSERT_NO_FATAL_FAILURE(expect_clean_rebind());
	}
};

// Each allocation of the probe fails in turn: the bind fails (or the
// probe does without), and the next bind, with memory, works.
TEST_P(ProbeFault, EveryAllocationFailingThenABindThatWorks)
{
	if (!GetParam().allocations)
		GTEST_SKIP() << "allocations below the driver fail its unwinding";
	ASSERT_NO_FATAL_FAILURE(start());
	size_t count = 0;
	ASSERT_NO_FATAL_FAILURE(prepare_bind());
	vesk::mm::set_failslab([&count](size_t) {
		count++;
		return false;
	});
	ASSERT_EQ(attach(), 0);
	vesk::mm::set_failslab(nullptr);
	ASSERT_EQ(detach(), 0);
	if (!count)
		GTEST_SKIP() << "the probe allocates nothing";

	for (size_t fail = 1; fail <= count; fail++) {
		SCOPED_TRACE("allocation " + std::to_string(fail) + " of " + std::to_string(count) + " fails");
		size_t n = 0;
		ASSERT_NO_FATAL_FAILURE(prepare_bind());
		vesk::mm::set_failslab([&n, fail](size_t) { return ++n == fail; });
		ASSERT_NO_FATAL_FAILURE(failing_bind([] { vesk::mm::set_failslab(nullptr); }));
	}
	ASSERT_NO_FATAL_FAILURE(prepare_bind());
	ASSERT_EQ(attach(), 0);
}

// Each resource the probe takes (clock, supply, interrupt, mapping, line,
// firmware, channel, domain, PHY) is refused in turn, the way its interface
// refuses it; the bind fails or does without, and the next bind works.
TEST_P(ProbeFault, EveryResourceFailingThenABindThatWorks)
{
	constexpr size_t N = (size_t)Resource::Count;
	ASSERT_NO_FATAL_FAILURE(start());
	std::array<size_t, N> count{};
	ASSERT_NO_FATAL_FAILURE(prepare_bind());
	vesk::fault::set_inject([&count](Resource r) {
		count[(size_t)r]++;
		return false;
	});
	ASSERT_EQ(attach(), 0);
	vesk::fault::set_inject(nullptr);
	ASSERT_EQ(detach(), 0);
	size_t total = 0;
	for (size_t r = 0; r < N; r++)
		total += count[r];
	if (!total)
		GTEST_SKIP() << "the probe takes none of these resources";

	for (size_t r = 0; r < N; r++)
		for (size_t fail = 1; fail <= count[r]; fail++) {
			const Resource res = (Resource)r;
			SCOPED_TRACE(std::string(vesk::fault::name(res)) + " " + std::to_string(fail) + " of " +
				     std::to_string(count[r]) + " fails");
			size_t n = 0;
			ASSERT_NO_FATAL_FAILURE(prepare_bind());
			vesk::fault::set_inject([&n, fail, res](Resource x) { return x == res && ++n == fail; });
			ASSERT_NO_FATAL_FAILURE(failing_bind([] { vesk::fault::set_inject(nullptr); }));
		}
	ASSERT_NO_FATAL_FAILURE(prepare_bind());
	ASSERT_EQ(attach(), 0);
	if (!by_module()) {
		ASSERT_EQ(vesk::rmmod(binding().module), 0);
	}
	EXPECT_TRUE(machine().kernel().bugs().empty()) << vesk::describe(machine().kernel().bugs()[0]);
}

INSTANTIATE_TEST_SUITE_P(Handset, ProbeFault, ::testing::ValuesIn(PROBE_CASES),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace

