// DECON0's frame interrupt as the bootloader left it enabled, and the screen
// switched off and on again: every enabled source is acknowledged, psr still
// stops the frames, and a screen-on neither stalls nor warns.
#include "card_rig.h"

#include "core/sched.h"
#include "printk/log.h"

#include <drm/drm_vblank.h>

namespace vesk::test {
namespace {

struct IrqEnCase {
	const char *what;
	const char *irq_en;
	bool underrun;
};

class FrameIrqSources : public CardRig, public ::testing::WithParamInterface<IrqEnCase> {};

const IrqEnCase irq_en_cases[] = {
	{"frame_start", "0x1000", false},
	{"start_and_end", "0x3000", false},
	{"all_three", "0x3010", true},
	{"start_and_underrun", "0x1010", true},
};

TEST_P(FrameIrqSources, EverySourceIsAcknowledgedAndAnIdlePictureStopsFrames)
{
	const IrqEnCase &c = GetParam();
	std::vector<handset::KnobSetting> knobs = {{"decon0", "irq_en", c.irq_en}};
	if (c.underrun)
		knobs.push_back({"decon0", "idma_underrun", "1"});
	start(knobs);
	DumbBuffer a = buffer(0x00ff0000), b = buffer(0x0000ff00);
	ASSERT_EQ(show(a), 0);
	ASSERT_EQ(u->page_flip(crtc, b.fb_id, 7), 0);
	drm_event_vblank ev = {};
	ASSERT_TRUE(next_event(&ev, 100)) << "the flip completes";
	EXPECT_EQ(ev.user_data, 7u);

	// the vblank reference goes 5 s after the event; then psr masks
	run_ms(5200);
	EXPECT_EQ(trigger(), 0x11u);
	uint64_t f = frames();
	run_ms(500);
	EXPECT_EQ(frames(), f) << "idle: no frames";
	EXPECT_EQ(shown(540, 1140), 0x00ff00u);
	EXPECT_FALSE(out->irq(0)->level()) << "nothing enabled is left latched";
}

INSTANTIATE_TEST_SUITE_P(BootloaderIrqEn, FrameIrqSources, ::testing::ValuesIn(irq_en_cases),
			 [](const auto &info) { return std::string(info.param.what); });

class ScreenCycle : public CardRig {
protected:
	uint64_t now() const { return sched().now(); }
};

// The disable's black frame reaches the panel before it sleeps, so the next
// screen-on finds no request waiting and the panel never holds the old picture.
TEST_F(ScreenCycle, OffThenOnNeitherStallsNorWarns)
{
	start();
	DumbBuffer b = buffer(0x00ffffff), c = buffer(0x000080ff);
	ASSERT_EQ(show(b), 0);
	run_ms(100);
	uint32_t card_addr = gf0(0x40);
	ASSERT_EQ(shown(540, 1140), 0xffffffu);

	uint64_t f = frames(), t0 = now();
	ASSERT_EQ(set_active(false), 0);
	uint64_t off_ns = now() - t0;
	EXPECT_TRUE(out->panel().asleep());
	EXPECT_GE(frames(), f + 1) << "a frame the disable kicked went out";
	EXPECT_EQ(out->decon_regs().value(0x60), 0u) << "the black request was taken";
	EXPECT_EQ(out->active_base_addr(), 0xf1000000u) << "DECON0 reads no buffer of the card";
	EXPECT_EQ(shown(540, 1140), 0u) << "the panel holds black";
	EXPECT_EQ(shown(10, 10), 0u);
	// display off, up to two TE periods for the black frame, sleep-in and its 120 ms
	EXPECT_LT(off_ns, 170 * MS);

	run_ms(500);
	ASSERT_EQ(show(c), 0) << "a plane update on the off CRTC reaches nothing";
	t0 = now();
	ASSERT_EQ(set_active(true), 0);
	uint64_t on_ns = now() - t0;
	// sleep-out and its 20 ms, the initialisation, 34 ms, display-on: no 50 ms stall
	EXPECT_LT(on_ns, 80 * MS);
	EXPECT_TRUE(log_matching("shadow update stuck").empty()) << dmesg();
	run_ms(100);
	EXPECT_NE(gf0(0x40), card_addr);
	EXPECT_EQ(shown(540, 1140), 0x0080ffu);
	EXPECT_TRUE(out->panel().display_on());
}

} // namespace
} // namespace vesk::test
