// scanhost takes over the bootloader's picture only in the one form it can
// keep, writes nothing but link-error clears while doing so, and prints the
// register dump without touching the DSIM FIFO ports.
#include "scanhost_rig.h"

#include <linux/pm_runtime.h>
#include <linux/suspend.h>

#include "core/sched.h"
#include "fs/user.h"
#include "module/loader.h"
#include "printk/dyndbg.h"
#include "printk/log.h"

#include <algorithm>

namespace vesk::test {
namespace {

// Adds nothing to ScanhostRig; each test boots the board, traces physical accesses where needed
// and loads scanhost itself.
class Handover : public ScanhostRig {};

// A bootloader state scanhost must refuse: the knobs set on DECON0 before boot, and the line it
// must log once, without the DEV prefix.
struct Refusal {
	const char *what;
	Knobs knobs;
	std::string message;
};

class HandoverRefused : public ScanhostRig, public ::testing::WithParamInterface<Refusal> {};

// DECON_CTRL reads bit 5 (idle) set while no frame is in flight; the
// bootloader states below start no frame, or stop the TE.
const Refusal refusals[] = {
	{"ctrl_not_enabled", {{"ctrl", "0x112"}}, "DECON not running continuously (0x00000132 0x00000001)"},
	{"ctrl_without_bit8", {{"ctrl", "0x013"}, {"te_stops", "1"}},
	 "DECON not running continuously (0x00000033 0x00000001)"},
	{"trigger_off", {{"trigger", "0"}}, "DECON not running continuously (0x00000133 0x00000000)"},
	{"trigger_masked", {{"trigger_masked", "1"}}, "DECON not running continuously (0x00000133 0x00000011)"},
	{"no_window", {{"win_enable", "0"}}, "expected one window on GF0 (0x00000000 0x00543210)"},
	{"two_windows", {{"win_enable", "0x11"}, {"win_channel", "0x543200"}},
	 "expected one window on GF0 (0x00000011 0x00543200)"},
	{"window_on_gf1", {{"win_enable", "0x10"}}, "expected one window on GF0 (0x00000010 0x00543210)"},
	{"xrgb8888", {{"pixel_format", "4"}}, "unexpected boot scanout (IN_CON 0x00002001)"},
	{"frame_size", {{"frame_size", "0x08e8043a"}}, "unexpected boot scanout (IN_CON 0x00000001)"},
	{"image_size", {{"image_size", "0x07800438"}}, "unexpected boot scanout (IN_CON 0x00000001)"},
	{"frame_end_irq_only", {{"irq_en", "0x2000"}}, "frame start interrupt not enabled (IRQ_EN 0x00002000)"},
	{"no_irq_enabled", {{"irq_en", "0"}}, "frame start interrupt not enabled (IRQ_EN 0x00000000)"},
};

// The refusal happens in probe, so the module load still returns 0 while the device stays unbound
// and no DSI host, and so no DSI device, appears.
TEST_P(HandoverRefused, LeavesTheHardwareAloneAndOffersNoHost)
{
	const Refusal &r = GetParam();
	boot(r.knobs);
	phys().enable_trace(true);
	// The "rejects match -19" line checked below is a dynamic debug print of the driver core;
	// enabling that site is what puts it in the log.
	dyndbg_enable_site("base/dd.cpp", 0, true);

	ASSERT_EQ(load(), 0) << "a refused device does not fail the module";
	// Exactly one: a refusal prints its reason once, with the register values that caused it.
	EXPECT_EQ(log_count(DEV + r.message), 1u) << r.message;
	EXPECT_TRUE(log_has(std::string(DEV) + "probe with driver scanhost rejects match -19")) << "-ENODEV";
	EXPECT_EQ(decon_device()->driver, nullptr);
	User user;
	EXPECT_TRUE(user.glob("/sys/bus/mipi-dsi/devices/*").empty());
	EXPECT_FALSE(log_has(std::string(DEV) + "taking over window 0, GF0 at 0xf1000000"));

	// Whatever the bootloader left runs on untouched.
	m.run_for(100'000'000);
	// The trace spans the load and those 100 ms; an empty list means not one write to DECON0, GF0
	// or DSIM.
	EXPECT_EQ(display_writes(phys().take_trace()), std::vector<std::string>{});
}

// Names each instance after its case, e.g.
// BootloaderStates/HandoverRefused.LeavesTheHardwareAloneAndOffersNoHost/trigger_off.
INSTANTIATE_TEST_SUITE_P(BootloaderStates, HandoverRefused, ::testing::ValuesIn(refusals),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(Handover, TakesOverTheBootPictureWritingNothing)
{
	boot();
	phys().enable_trace(true);
	ASSERT_EQ(load(), 0);
	// Holds the accesses of the load alone; the takeover must be reads only.
	auto trace = phys().take_trace();
	EXPECT_EQ(display_writes(trace), std::vector<std::string>{});
	EXPECT_TRUE(log_has(std::string(DEV) + "taking over window 0, GF0 at 0xf1000000"));
	EXPECT_NE(decon_device()->driver, nullptr);

	// The bootloader's frames go on at every TE pulse, unmasked.
	uint64_t frames = out->frames_started();
	m.run_for(100'000'000);
	// TE pulses come every 16.667 ms, so 100 ms holds about six; asking for five leaves room for
	// where the first pulse falls.
	EXPECT_GE(out->frames_started(), frames + 5);
	// 0x1 is the trigger enabled with the 0x10 mask bit clear, unlike the 0x11 a psr-idle or held
	// CRTC shows.
	EXPECT_EQ(out->decon_regs().value(0x70), 0x1u);

	// The panel's DSI device exists under the host and goes with it.
	User user;
	EXPECT_TRUE(user.exists("/sys/bus/mipi-dsi/devices/19030000.decon.0"));
	EXPECT_FALSE(log_has("modprobe: FATAL: Module edgelink not found"));
	// Unloading scanhost removes its host, and the DSI device under it goes too.
	ASSERT_EQ(rmmod("scanhost"), 0);
	EXPECT_FALSE(user.exists("/sys/bus/mipi-dsi/devices/19030000.decon.0"));
}

// Before the panel attached no handler acknowledges a frame: a system sleep
// leaves the bootloader's frames alone, and the next load takes them over.
TEST_F(Handover, SleepBeforeThePanelAttachedLeavesTheBootPictureRunning)
{
	boot();
	ASSERT_EQ(load(), 0);
	m.run_for(50'000'000);
	phys().enable_trace(true);
	// Suspend-to-idle waits for a wakeup; this hardware event 500 ms on ends it, or the write
	// below would never return.
	sched().add_event(now() + 500'000'000ull, EventClass::Hardware, [] { pm_system_wakeup(); });
	ASSERT_EQ(User().write_file("/sys/power/state", "freeze"), 0);
	EXPECT_EQ(display_writes(phys().take_trace()), std::vector<std::string>{});
	EXPECT_FALSE(log_has(std::string(DEV) + "a frame did not end in 50 ms before sleep"));
	// Still unmasked: with no panel attached the sleep masks nothing.
	EXPECT_EQ(out->decon_regs().value(0x70), 0x1u);

	ASSERT_EQ(rmmod("scanhost"), 0);
	ASSERT_EQ(load(), 0);
	// One takeover line per load, so the second load found the same running picture.
	EXPECT_EQ(log_count(std::string(DEV) + "taking over window 0, GF0 at 0xf1000000"), 2u);
	EXPECT_NE(decon_device()->driver, nullptr);
	uint64_t frames = out->frames_started();
	m.run_for(100'000'000);
	EXPECT_GE(out->frames_started(), frames + 5);
}

TEST_F(Handover, AnotherWindowIsTakenWhenItIsTheOnlyOneAndOnGf0)
{
	// win_enable has four bits per window (window 0 is 0x1, window 2 is 0x100 in the scanout
	// test), so 0x10000 enables window 4 alone; win_channel's nibble for window 4 is 0 here,
	// putting it on GF0.
	boot({{"win_enable", "0x10000"}, {"win_channel", "0x503210"}});
	ASSERT_EQ(load(), 0);
	EXPECT_TRUE(log_has(std::string(DEV) + "taking over window 4, GF0 at 0xf1000000"));
	EXPECT_NE(decon_device()->driver, nullptr);
}

TEST_F(Handover, LatchedLinkErrorsAreReportedOnceAndCleared)
{
	boot({{"dsim_errors", "0x08800000"}, {"decon_errors", "0x110"}});
	phys().enable_trace(true);
	ASSERT_EQ(load(), 0);
	auto writes = display_writes(phys().take_trace());
	// Each clear writes the latched value back at offset 0x50, after which both registers read 0;
	// no other display register is written.
	EXPECT_EQ(writes, (std::vector<std::string>{"W4 0x19080050 = 0x08800000", "W4 0x19030050 = 0x00000110"}))
		<< "only the two clears, DSIM first";
	EXPECT_EQ(log_count(std::string(DEV) + "link errors at the handover: DSIM 0x08800000, DECON 0x110"), 1u);
	EXPECT_EQ(out->dsim().regs().value(0x50), 0u);
	EXPECT_EQ(out->decon_regs().value(0x50), 0u);
	EXPECT_TRUE(log_has(std::string(DEV) + "taking over window 0, GF0 at 0xf1000000"));
}

TEST_F(Handover, DumpPrintsNonZeroLinesAndTheCountsFiftyMsApart)
{
	boot();
	phys().enable_trace(true);
	ASSERT_EQ(load(), 0);
	auto trace = phys().take_trace();

	std::vector<std::string> dump;
	const std::string head = std::string(DEV) + "[drm] handover: ";
	// rfind(head, 0) == 0 keeps only lines that begin with the prefix, which is then cut off.
	for (const auto &l : log_lines())
		if (l.rfind(head, 0) == 0)
			dump.push_back(l.substr(head.size()));
	// One line per eight words that hold a non-zero value, headed by the offset of its first word;
	// all-zero lines are left out.
	const std::vector<std::string> expected = {
		"decon+0000 00000133 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
		"decon+0040 00001000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
		"decon+0060 00000000 00000000 00000000 00000000 00000001 00000000 00000000 00000000",
		"decon+0200 08e80438 00000000 00000000 00000000 00000000 00000001 00543210 00000000",
		"dsim+0060 00000000 00000000 00000400 00000000 00000000 00000000 00000000 00000000",
		// TE pulses are 16.667 ms apart: after the board's boot three fall inside the sleep
		"TE 00000000 -> 00000003, frames 00000000 -> 00000003 in 50 ms",
	};
	EXPECT_EQ(dump, expected);

	// Every word of the ranges is read, the FIFO ports never.
	auto read = [&](uint64_t phys) {
		return std::any_of(trace.begin(), trace.end(),
				   [&](const IoTraceEntry &e) { return e.op == IoOp::Read && e.phys == phys; });
	};
	// 0x2a4 is the last word of a dumped range and 0x2a8 the first past it: the range is read to
	// its end and no further.
	EXPECT_TRUE(read(DECON0 + 0x2a4));
	EXPECT_FALSE(read(DECON0 + 0x2a8));
	EXPECT_TRUE(read(DECON0 + 0x111c));
	EXPECT_TRUE(read(DSIM + 0xfc));
	EXPECT_TRUE(read(DSIM + 0x54));
	EXPECT_TRUE(read(DSIM + 0x64));
	// 0x54 and 0x64 around the ports are read, so the dump skips exactly these three FIFO words.
	for (uint64_t port : {0x58, 0x5c, 0x60})
		EXPECT_FALSE(read(DSIM + port)) << std::hex << port;
	// TearDown fails on any protocol violation: a read of a FIFO port is one.
}

TEST_F(Handover, RuntimePmIsHeldWithAnIommuGroup)
{
	boot();
	ASSERT_EQ(load(), 0);
	struct device *dev = decon_device();
	EXPECT_TRUE(pm_runtime_enabled(dev));
	EXPECT_TRUE(pm_runtime_active(dev));
	// A full second with no activity still leaves it active.
	m.run_for(1'000'000'000);
	EXPECT_TRUE(pm_runtime_active(dev)) << "nothing lets it suspend while bound";
	// A rebind takes one reference again, not a second.
	ASSERT_EQ(rmmod("scanhost"), 0);
	EXPECT_FALSE(pm_runtime_enabled(dev));
	ASSERT_EQ(load(), 0);
	EXPECT_TRUE(pm_runtime_active(dev));
	ASSERT_EQ(rmmod("scanhost"), 0);
	// Zero after the last unbind: each bind takes a single usage reference and its unbind drops
	// it.
	EXPECT_EQ(dev->power.usage_count, 0);
}

TEST_F(Handover, RuntimePmIsLeftAloneWithoutAnIommuGroup)
{
	// A board tree in which DECON0 has no IOMMU group.
	boot({}, NO_SYSMMU_DTB);
	ASSERT_EQ(load(), 0);
	struct device *dev = decon_device();
	ASSERT_NE(dev->driver, nullptr);
	EXPECT_FALSE(pm_runtime_enabled(dev));
}

TEST_F(Handover, ShutdownBeforeThePanelAttachedDoesNothing)
{
	boot();
	ASSERT_EQ(load(), 0);
	// The record count before shutdown; the same count after it means shutdown logged nothing.
	size_t lines = log().records.size();
	phys().enable_trace(true);
	device_shutdown();
	EXPECT_EQ(display_writes(phys().take_trace()), std::vector<std::string>{});
	EXPECT_EQ(log().records.size(), lines);
	uint64_t frames = out->frames_started();
	m.run_for(50'000'000);
	// Frames still start, so the bootloader's picture runs on through shutdown.
	EXPECT_GT(out->frames_started(), frames);
}

TEST_F(Handover, PsrParameterDefaultsOnAndTakesLoadValues)
{
	boot();
	ASSERT_EQ(load(), 0);
	User user;
	// A bool module parameter reads back as "Y\n" or "N\n"; the default is on and "psr=0" turns it
	// off.
	EXPECT_EQ(user.read_file("/sys/module/scanhost/parameters/psr"), "Y\n");
	ASSERT_EQ(rmmod("scanhost"), 0);
	ASSERT_EQ(load("psr=0"), 0);
	EXPECT_EQ(user.read_file("/sys/module/scanhost/parameters/psr"), "N\n");
}

} // namespace
} // namespace vesk::test
