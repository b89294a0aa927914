// What a plane update writes to GF0 and how the panel receives it: the
// register order and the window's own shadow bit, a shadow update DECON0
// never takes, link errors at a frame start, and what a buffer written while
// it is on screen, or right after its flip, looks like on the panel.
#include "card_rig.h"

#include <linux/device.h>
#include <linux/pm.h>

#include "core/sched.h"
#include "mm/phys_space.h"

namespace vesk::test {
namespace {

class Scanout : public CardRig {
protected:
	static constexpr uint64_t DECON0 = 0x19030000, IDMA = 0x19070000;

	// Writes to DECON0 and GF0 as "W4 0x19070008 = 0x00002001".
	static std::vector<std::string> writes(const std::vector<IoTraceEntry> &trace)
	{
		std::vector<std::string> w;
		for (const auto &e : trace)
			if (e.op == IoOp::Write && ((e.phys >= DECON0 && e.phys < DECON0 + 0x10000) ||
						    (e.phys >= IDMA && e.phys < IDMA + 0x1000)))
				w.push_back(describe(e).substr(0, 27));
		return w;
	}
	// Rows of the panel's picture that are not all `colour`, sampled every 8 lines.
	size_t rows_not(uint32_t colour) const
	{
		size_t n = 0;
		for (uint32_t y = 0; y < 2280; y += 8)
			for (uint32_t x = 0; x < 1080; x += 60)
				if (shown(x, y) != colour) {
					n++;
					break;
				}
		return n;
	}
	static void paint(DumbBuffer &b, uint32_t colour)
	{
		for (uint32_t y = 0; y < 2280; y++)
			for (uint32_t x = 0; x < 1080; x++)
				b.pixels[y * (b.pitch / 4) + x] = colour;
	}
	const struct dev_pm_ops *pm() { return decon_device()->driver->pm; }
	struct mipi_dsi_host *host() { return panel_dsi()->host; }
};

// IN_CON, the buffer's size and address, then the request with the bit of the
// bootloader's window (2 here), then the kick that unmasks the trigger.
TEST_F(Scanout, UpdateWritesGf0ThenTheWindowsShadowRequest)
{
	start({{"decon0", "win_enable", "0x100"}, {"decon0", "win_channel", "0x543010"}});
	DumbBuffer b = buffer(0x00336699);
	ASSERT_EQ(trigger(), 0x11u);
	phys().enable_trace(true);
	ASSERT_EQ(show(b), 0);
	auto w = writes(phys().take_trace());
	w.resize(std::min<size_t>(w.size(), 5)); // frame interrupts may follow
	char addr[32];
	std::snprintf(addr, sizeof(addr), "W4 0x19070040 = 0x%08x", gf0(0x40));
	EXPECT_EQ(w, (std::vector<std::string>{"W4 0x19070008 = 0x00002001", "W4 0x19070010 = 0x08e80438", addr,
					       "W4 0x19030060 = 0x80000004", "W4 0x19030070 = 0x00000001"}));
	run_ms(100);
	EXPECT_EQ(shown(540, 1140), 0x336699u);
	EXPECT_EQ(out->decon_regs().value(0x60), 0u);
}

// A request DECON0 never takes: one warning per load, the new values written anyway.
TEST_F(Scanout, StuckShadowUpdateWarnsOnceAndWritesAnyway)
{
	start();
	DumbBuffer a = buffer(0x00ff0000), b = buffer(0x0000ff00), c = buffer(0x000000ff);
	uint32_t console = out->active_base_addr();
	ASSERT_EQ(machine().set_knob({"decon0", "shadow_update_stuck", "1"}), "");
	ASSERT_EQ(show(a), 0);
	uint32_t a_addr = gf0(0x40);
	uint64_t t0 = sched().now();
	ASSERT_EQ(show(b), 0);
	EXPECT_GE(sched().now() - t0, 50 * MS) << "waited for the request to be taken";
	EXPECT_NE(gf0(0x40), a_addr) << "written anyway";
	ASSERT_EQ(show(c), 0);
	EXPECT_EQ(log_matching("shadow update stuck").size(), 1u);
	EXPECT_TRUE(log_has(std::string(DEV) + "[drm] shadow update stuck: 0x80000001"));
	EXPECT_EQ(out->active_base_addr(), console) << "DECON0 never took any";
}

TEST_F(Scanout, LinkErrorsAreReportedAndClearedAtAFrameStart)
{
	start();
	DumbBuffer b = buffer(0x00102030);
	ASSERT_EQ(machine().set_knob({"decon0", "dsim_errors", "0x00080000"}), "");
	ASSERT_EQ(machine().set_knob({"decon0", "decon_errors", "0x110"}), "");
	ASSERT_EQ(show(b), 0);
	run_ms(100);
	EXPECT_TRUE(log_has(std::string(DEV) + "link errors at a frame start: DSIM 0x00080000, DECON 0x110"))
		<< dmesg();
	EXPECT_EQ(out->decon_regs().value(0x50), 0u);
	EXPECT_EQ(out->dsim().regs().value(0x50), 0u);
	EXPECT_EQ(shown(0, 0), 0x102030u) << "an error never stops the output";
}

// Sleep and a hold each keep the trigger masked until both are over.
TEST_F(Scanout, ReleaseWhileSuspendedAndResumeWhileHeldLeaveTheTriggerMasked)
{
	start();
	DumbBuffer a = buffer(0x00ff0000), b = buffer(0x0000ff00), c = buffer(0x000000ff);
	ASSERT_EQ(show(a), 0);
	run_ms(100);
	ASSERT_EQ(trigger(), 0x11u);

	ASSERT_EQ(pm()->suspend(decon_device()), 0);
	ASSERT_EQ(hold_frames(host(), true), 0);
	ASSERT_EQ(u->page_flip(crtc, b.fb_id, 1), 0);
	run_ms(40);
	EXPECT_EQ(hold_frames(host(), false), 0);
	EXPECT_EQ(trigger(), 0x11u) << "released during sleep";
	ASSERT_EQ(pm()->resume(decon_device()), 0);
	EXPECT_EQ(trigger(), 0x01u) << "the resume starts the flip's frames";
	drm_event_vblank ev = {};
	ASSERT_TRUE(next_event(&ev, 50));
	run_ms(100);
	ASSERT_EQ(trigger(), 0x11u);

	ASSERT_EQ(hold_frames(host(), true), 0);
	ASSERT_EQ(pm()->suspend(decon_device()), 0);
	ASSERT_EQ(u->page_flip(crtc, c.fb_id, 2), 0);
	run_ms(40);
	ASSERT_EQ(pm()->resume(decon_device()), 0);
	EXPECT_EQ(trigger(), 0x11u) << "resumed while held";
	uint64_t f = frames();
	run_ms(50);
	EXPECT_EQ(frames(), f);
	EXPECT_EQ(hold_frames(host(), false), 0);
	EXPECT_EQ(trigger(), 0x01u) << "the release starts the flip's frames";
	ASSERT_TRUE(next_event(&ev, 50));
	EXPECT_EQ(ev.user_data, 2u);
	run_ms(100);
	EXPECT_EQ(shown(540, 1140), 0x0000ffu);
}

// Double buffering: the buffer that left the screen at a flip event is free
// to draw into at once; the one on screen is not.
TEST_F(Scanout, ABufferReusedAfterItsFlipEventNeverTears)
{
	start();
	set_psr(false);
	DumbBuffer a = buffer(0x00ff0000), b = buffer(0x0000ff00);
	ASSERT_EQ(show(a), 0);
	run_ms(100);
	ASSERT_EQ(rows_not(0xff0000), 0u);

	ASSERT_EQ(u->page_flip(crtc, b.fb_id, 1), 0);
	drm_event_vblank ev = {};
	ASSERT_TRUE(next_event(&ev, 50));
	paint(a, 0x00ffffff);
	run_ms(100);
	EXPECT_EQ(rows_not(0x00ff00), 0u) << "A is no longer read";

	// Drawn into while on screen, half-way through a frame: torn.
	ASSERT_TRUE(run_until([&] { return out->frame_in_flight(); }, 50));
	run_ms(8);
	ASSERT_TRUE(out->frame_in_flight());
	uint64_t received = out->panel().frames_received();
	paint(b, 0x000000ff);
	ASSERT_TRUE(run_until([&] { return out->panel().frames_received() > received; }, 20));
	EXPECT_EQ(shown(540, 0), 0x00ff00u) << "the top went out before the write";
	EXPECT_EQ(shown(540, 2279), 0x0000ffu) << "the bottom after it";
}

} // namespace
} // namespace vesk::test
