// The frame trigger that system sleep, frame holds and the card share: a
// flip while frames are held or the system sleeps waits for the release or
// the resume, and both restart frames only when some are due.
#include "card_rig.h"

#include <drm/drm_vblank.h>
#include <linux/device.h>
#include <linux/pm.h>

#include "exynos9820_decon.h"

#include "mm/phys_space.h"
#include "module/loader.h"

namespace vesk::test {
namespace {

class FrameTrigger : public CardRig {
protected:
	const struct dev_pm_ops *pm() { return decon_device()->driver->pm; }
	struct mipi_dsi_host *host() { return panel_dsi()->host; }
};

TEST_F(FrameTrigger, SleepMasksTheTriggerAndResumeRestartsOnlyWhatIsDue)
{
	start();
	struct drm_crtc *c = &priv()->dsi_pipe.crtc;
	ASSERT_EQ(drm_crtc_vblank_get(c), 0);
	run_ms(50);
	ASSERT_EQ(trigger(), 0x01u);

	uint64_t f = frames();
	ASSERT_EQ(sleep(500), 0);
	EXPECT_LE(frames(), f + 1) << "at most the frame that was running";
	EXPECT_FALSE(log_has(std::string(DEV) + "a frame did not end in 50 ms before sleep"));
	EXPECT_EQ(trigger(), 0x01u) << "a vblank client waits: resumed running";
	f = frames();
	run_ms(100);
	EXPECT_GE(frames(), f + 5);

	drm_crtc_vblank_put(c);
	run_ms(100);
	ASSERT_EQ(trigger(), 0x11u);
	ASSERT_EQ(sleep(500), 0);
	EXPECT_EQ(trigger(), 0x11u) << "nothing due: stays masked";
}

TEST_F(FrameTrigger, SuspendWaitsForTheRunningFrame)
{
	start();
	set_psr(false);
	DumbBuffer b = buffer(0x00123456);
	ASSERT_EQ(show(b), 0);
	ASSERT_TRUE(run_until([&] { return out->frame_in_flight(); }, 50)) << "no frame started in 50 ms";
	EXPECT_EQ(pm()->suspend(decon_device()), 0);
	EXPECT_FALSE(out->frame_in_flight());
	EXPECT_EQ(trigger(), 0x11u);
	uint64_t f = frames();
	run_ms(100);
	EXPECT_EQ(frames(), f);
	EXPECT_EQ(pm()->resume(decon_device()), 0);
	EXPECT_EQ(trigger(), 0x01u) << "psr off";

	// A frame that never ends only warns; sleep goes on.
	ASSERT_TRUE(run_until([&] { return out->frame_in_flight(); }, 50)) << "no frame started in 50 ms";
	ASSERT_EQ(machine().set_knob({"decon0", "frame_never_ends", "1"}), "");
	EXPECT_EQ(pm()->suspend(decon_device()), 0);
	EXPECT_TRUE(log_has(std::string(DEV) + "a frame did not end in 50 ms before sleep"));
	ASSERT_EQ(machine().set_knob({"decon0", "frame_never_ends", "0"}), "");
	EXPECT_EQ(pm()->resume(decon_device()), 0);
}

// A flip must not go out while frames are held or the system sleeps; it
// waits, then the release or the resume starts its frames.
TEST_F(FrameTrigger, FlipWaitsForTheReleaseAndForTheResume)
{
	start();
	DumbBuffer a = buffer(0x00ff0000), b = buffer(0x0000ff00), c = buffer(0x000000ff);
	ASSERT_EQ(show(a), 0);
	run_ms(100);

	ASSERT_EQ(hold_frames(host(), true), 0);
	uint64_t f = frames();
	ASSERT_EQ(u->page_flip(crtc, b.fb_id, 1), 0);
	run_ms(40);
	drm_event_vblank ev = {};
	EXPECT_EQ(u->read_event(&ev), -EAGAIN);
	EXPECT_EQ(frames(), f);
	EXPECT_EQ(trigger(), 0x11u);
	EXPECT_EQ(priv()->frames_left, 2u);
	EXPECT_EQ(hold_frames(host(), false), 0);
	EXPECT_EQ(trigger(), 0x01u) << "a frame is due";
	ASSERT_TRUE(next_event(&ev, 50));
	EXPECT_EQ(ev.user_data, 1u);
	run_ms(100);
	EXPECT_EQ(shown(0, 0), 0x00ff00u);

	ASSERT_EQ(pm()->suspend(decon_device()), 0);
	f = frames();
	ASSERT_EQ(u->page_flip(crtc, c.fb_id, 2), 0);
	run_ms(40);
	EXPECT_EQ(u->read_event(&ev), -EAGAIN);
	EXPECT_EQ(frames(), f);
	EXPECT_EQ(trigger(), 0x11u);
	EXPECT_EQ(pm()->resume(decon_device()), 0);
	ASSERT_TRUE(next_event(&ev, 50));
	EXPECT_EQ(ev.user_data, 2u);
	run_ms(100);
	EXPECT_EQ(shown(0, 0), 0x0000ffu);
	EXPECT_EQ(trigger(), 0x11u);
}

// With frontpane gone the card is unplugged and the panel asleep: a sleep
// then writes nothing and waits for no frame.
TEST_F(FrameTrigger, SleepAfterThePanelDriverIsUnloadedIsClean)
{
	start();
	u->user.close(u->fd);
	u.reset();
	ASSERT_EQ(rmmod("frontpane"), 0);
	EXPECT_TRUE(out->panel().asleep());
	phys().enable_trace(true);
	ASSERT_EQ(sleep(200), 0);
	size_t writes = 0;
	for (const auto &e : phys().take_trace())
		writes += e.op == IoOp::Write && e.phys >= 0x19030000 && e.phys < 0x19090000;
	EXPECT_EQ(writes, 0u);
	EXPECT_FALSE(log_has(std::string(DEV) + "a frame did not end in 50 ms before sleep"));
}

// Frame starts that get past a hold (here DECON0's mask is cleared behind
// scanhost's back) are what the release reports.
TEST_F(FrameTrigger, ReleaseCountsTheFrameStartsThatGotIn)
{
	start();
	ASSERT_EQ(hold_frames(host(), true), 0);
	out->decon_regs().value(0x70) &= ~0x10u;
	uint64_t f = frames();
	ASSERT_TRUE(run_until([&] { return frames() >= f + 2; }, 100)) << "two frames did not start in 100 ms";
	out->decon_regs().value(0x70) |= 0x10u;
	run_ms(20);
	EXPECT_EQ(hold_frames(host(), false), 2);
}

// The frame start of the frame in flight when the hold began is not counted.
TEST_F(FrameTrigger, HoldDiscardsTheFrameInFlight)
{
	start();
	set_psr(false);
	DumbBuffer b = buffer(0x00abcdef);
	ASSERT_EQ(show(b), 0);
	ASSERT_TRUE(run_until([&] { return out->frame_in_flight(); }, 50)) << "no frame started in 50 ms";
	ASSERT_EQ(hold_frames(host(), true), 0);
	EXPECT_FALSE(out->frame_in_flight());
	run_ms(40);
	EXPECT_EQ(hold_frames(host(), false), 0);
	EXPECT_EQ(trigger(), 0x01u);
}

} // namespace
} // namespace vesk::test
