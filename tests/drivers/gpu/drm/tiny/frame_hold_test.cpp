// The frame hold the panel driver puts round its long command sequences:
// the trigger masked, the frame in flight waited for, and on release the
// trigger unmasked only when frames are wanted.
#include "scanhost_rig.h"

#include "exynos9820_decon.h"

#include <linux/io.h>

#include "fs/user.h"
#include "module/loader.h"
#include "printk/log.h"


namespace vesk::test {
namespace {

class FrameHold : public ScanhostRig {
protected:
	void SetUp() override
	{
		boot();
		ASSERT_EQ(load(), 0);
		register_panel_driver();
		ASSERT_NE(panel_dsi(), nullptr);
		host = panel_dsi()->host;
		decon = static_cast<u8 __iomem *>(ioremap(DECON0, 0x1000));
	}
	void TearDown() override
	{
		iounmap(decon);
		ScanhostRig::TearDown();
	}
	// Does what the card's frame-start interrupt does with the status bit;
	// scanhost requests that interrupt only when the panel attaches.
	void ack_frame_start() { writel(0x1000, decon + 0x4c); }
	void run_into_a_frame()
	{
		for (int i = 0; i < 40 && !out->frame_in_flight(); i++)
			m.run_for(1'000'000);
		ASSERT_TRUE(out->frame_in_flight());
		m.run_for(1'000'000);
		ack_frame_start();
	}
	uint32_t trigger() const { return out->decon_regs().value(0x70); }

	struct mipi_dsi_host *host = nullptr;
	u8 __iomem *decon = nullptr;
};

TEST_F(FrameHold, HoldWaitsForTheFrameInFlightAndReleaseKeepsAnIdlePictureMasked)
{
	run_into_a_frame();
	uint64_t frames = out->frames_started();
	EXPECT_EQ(hold_frames(host, true), 0);
	EXPECT_FALSE(out->frame_in_flight()) << "returned once the frame ended";
	EXPECT_EQ(trigger(), 0x11u);
	m.run_for(100'000'000);
	EXPECT_EQ(out->frames_started(), frames) << "no frame starts while held";

	// psr on, nothing due, no vblank client: the panel keeps its own copy.
	EXPECT_EQ(hold_frames(host, false), 0);
	EXPECT_EQ(trigger(), 0x11u);
	m.run_for(100'000'000);
	EXPECT_EQ(out->frames_started(), frames);
}

TEST_F(FrameHold, ReleaseUnmasksWhenPsrIsOff)
{
	User user;
	ASSERT_EQ(user.write_file("/sys/module/scanhost/parameters/psr", "0"), 0);
	run_into_a_frame();
	EXPECT_EQ(hold_frames(host, true), 0);
	EXPECT_EQ(trigger(), 0x11u);
	uint64_t frames = out->frames_started();
	EXPECT_EQ(hold_frames(host, false), 0);
	EXPECT_EQ(trigger(), 0x01u);
	m.run_for(100'000'000);
	EXPECT_GE(out->frames_started(), frames + 5);
}

TEST_F(FrameHold, FrameThatNeverEndsCountsOneAndWarns)
{
	run_into_a_frame();
	set("frame_never_ends", "1");
	uint64_t t0 = now();
	EXPECT_EQ(hold_frames(host, true), 0);
	EXPECT_GE(now() - t0, 50'000'000u);
	EXPECT_LT(now() - t0, 50'200'000u);
	EXPECT_TRUE(log_has(std::string(DEV) + "a frame did not end in 50 ms"));
	EXPECT_EQ(trigger(), 0x11u) << "the hold stays in force";
	EXPECT_EQ(hold_frames(host, false), 1);
	set("frame_never_ends", "0");
}

TEST_F(FrameHold, LinkErrorsAroundHeldSequencesShareOneRateLimit)
{
	const std::string before = std::string(DEV) + "link errors before a held sequence: DSIM 0x00080000, DECON 0x000";
	const std::string in = std::string(DEV) + "link errors in a held sequence: DSIM 0x00000000, DECON 0x100";
	for (int i = 0; i < 8; i++) {
		set("dsim_errors", "0x00080000");
		ack_frame_start();
		EXPECT_EQ(hold_frames(host, true), 0);
		set("decon_errors", "0x100");
		EXPECT_EQ(hold_frames(host, false), 0);
		EXPECT_EQ(out->dsim().regs().value(0x50), 0u);
		EXPECT_EQ(out->decon_regs().value(0x50), 0u);
	}
	EXPECT_EQ(log_count(before), 5u);
	EXPECT_EQ(log_count(in), 5u) << "ten in 5 s, whatever the occasion";
}

} // namespace
} // namespace vesk::test
