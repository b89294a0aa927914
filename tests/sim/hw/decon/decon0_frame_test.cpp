// DECON0 starts a frame at a TE pulse only when its trigger lets it, keeps
// the frame in flight for the active lines, and signals the frame start.
#include "display_rig.h"

namespace vesk::hw::test {
namespace {

using D = Decon0;

class Decon0Frames : public DisplayRig {};

struct TriggerCase {
	const char *what;
	const char *trigger;
	const char *masked;
	// The raw value written to DECON_CTRL; 0x112 differs from 0x113 only in bit 0.
	uint64_t ctrl;
	uint64_t frames; // in three TE periods
};

TEST_F(Decon0Frames, FramesStartOnlyAtTeWithTheTriggerOnAndUnmasked)
{
	static const TriggerCase cases[] = {
		{"running continuously", "1", "0", 0x113, 3},
		{"trigger masked", "1", "1", 0x113, 0},
		{"trigger off", "0", "0", 0x113, 0},
		{"DECON disabled", "1", "0", 0x112, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakeClock clk;
		FakeMemory mem;
		ProtocolChecker chk;
		// A fresh clock, memory and checker for each case, so every count starts from zero.
		ModelContext cx{clk, mem, chk};
		Decon0 d(cx);
		S6e3fa7 p(clk, chk);
		d.connect_panel(p);
		ASSERT_EQ(d.knobs().set("trigger", c.trigger), "");
		ASSERT_EQ(d.knobs().set("trigger_masked", c.masked), "");
		ASSERT_EQ(d.knobs().set("ctrl", std::to_string(c.ctrl)), "");
		clk.run_until(te(1) - 1);
		EXPECT_EQ(d.frames_started(), 0u) << "no frame before the first TE";
		clk.run_until(te(3) + 1);
		EXPECT_EQ(d.frames_started(), c.frames);
		EXPECT_EQ(d.decon_regs().read(D::DECON_FRAME_COUNT, 4), c.frames);
		// TE pulses are counted in every case, three of them, whether or not a frame starts.
		EXPECT_EQ(d.decon_regs().read(D::DECON_TE_COUNT, 4), 3u);
	}
}

TEST_F(Decon0Frames, TePeriodIsSixtyHertzOfThePanelTiming)
{
	EXPECT_EQ(te(1), 16'666'760u); // 1086 * 2299 clocks at 149.802 MHz
	// 216000 periods of 16,666,760 ns are 3,600,020,160,000 ns, so the hour's last TE lands 20 ms
	// after the hour.
	EXPECT_EQ(te(3600 * 60) / 1'000'000, 3'600'020u); // 59.9997 Hz, without drift
	// 2280 active lines of 1086 clocks at 149.802 MHz come to 16,529,018 ns.
	EXPECT_EQ(D::FRAME_ACTIVE_NS, 16'529'018u);
}

TEST_F(Decon0Frames, CtrlBit5IsLowAndFrameStartPendsForTheFrame)
{
	EXPECT_EQ(rd(D::DECON_CTRL), 0x133u);
	clock.run_until(te(1));
	// While the frame is in flight, bit 5 is clear: 0x113 against the idle 0x133.
	EXPECT_EQ(rd(D::DECON_CTRL), 0x113u);
	EXPECT_EQ(rd(D::DECON_IRQ_STATUS), D::IRQ_FRAME_START);
	EXPECT_TRUE(decon.irq(0)->level());

	// One nanosecond before the active time ends, the frame is still in flight.
	clock.run_until(te(1) + D::FRAME_ACTIVE_NS - 1);
	EXPECT_EQ(rd(D::DECON_CTRL) & D::CTRL_IDLE, 0u);
	clock.run_until(te(1) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(rd(D::DECON_CTRL), 0x133u);
	EXPECT_EQ(rd(D::DECON_IRQ_STATUS), D::IRQ_FRAME_START | D::IRQ_FRAME_DONE);

	// The status register is write-one-to-clear, so writing the frame-start bit clears only that
	// bit.
	wr(D::DECON_IRQ_STATUS, D::IRQ_FRAME_START); // acknowledged
	EXPECT_EQ(rd(D::DECON_IRQ_STATUS), D::IRQ_FRAME_DONE);
	EXPECT_FALSE(decon.irq(0)->level()) << "frame done is not enabled";
}

TEST_F(Decon0Frames, FrameInterruptFollowsTheEnableBits)
{
	set("irq_en", "0");
	clock.run_until(te(1));
	EXPECT_EQ(rd(D::DECON_IRQ_STATUS), D::IRQ_FRAME_START);
	EXPECT_FALSE(decon.irq(0)->level());
	wr(D::DECON_IRQ_EN, D::IRQ_FRAME_START);
	EXPECT_TRUE(decon.irq(0)->level());
	// Writes every W1C bit except frame start; the enabled source stays latched, so the line stays
	// high.
	wr(D::DECON_IRQ_STATUS, 0x3010 & ~D::IRQ_FRAME_START);
	EXPECT_TRUE(decon.irq(0)->level()) << "other W1C bits leave the frame start";
	wr(D::DECON_IRQ_STATUS, 0x3010);
	EXPECT_FALSE(decon.irq(0)->level());
}

TEST_F(Decon0Frames, NoFrameStartsWhileOneIsInFlight)
{
	set("frame_never_ends", "1");
	// TE keeps counting, five pulses, while only the first frame has started.
	clock.run_until(te(5));
	EXPECT_EQ(decon.frames_started(), 1u);
	EXPECT_EQ(rd(D::DECON_CTRL) & D::CTRL_IDLE, 0u);
	EXPECT_EQ(rd(D::DECON_TE_COUNT), 5u);

	set("frame_never_ends", "0");
	// run_for(0) lets the model react to the knob at the current time without advancing it.
	clock.run_for(0);
	EXPECT_EQ(rd(D::DECON_CTRL) & D::CTRL_IDLE, D::CTRL_IDLE);
	clock.run_until(te(6));
	EXPECT_EQ(decon.frames_started(), 2u);
}

TEST_F(Decon0Frames, TeStopsMeansNoPulseNoFrame)
{
	set("te_stops", "1");
	clock.run_until(te(4));
	EXPECT_EQ(rd(D::DECON_TE_COUNT), 0u);
	EXPECT_EQ(decon.frames_started(), 0u);
	EXPECT_EQ(panel.te_pulses(), 4u) << "the panel still drives its line";
	set("te_stops", "0");
	clock.run_until(te(5));
	EXPECT_EQ(decon.frames_started(), 1u);
}

TEST_F(Decon0Frames, MaskedTriggerFetchesNothingForAnHour)
{
	wr(D::DECON_TRIGGER, D::TRIGGER_HW | D::TRIGGER_MASK);
	clock.run_for(3600ull * 1'000'000'000);
	EXPECT_EQ(decon.frames_started(), 0u);
	EXPECT_EQ(memory.reads, 0u);
	// The 215,998th TE comes at 3,599,986,826,480 ns and the next one just after the hour, so
	// 215,998 pulses fall within it.
	EXPECT_EQ(rd(D::DECON_TE_COUNT), 215998u);
	EXPECT_TRUE(checker.empty());
}

TEST_F(Decon0Frames, UnmaskingStartsTheNextFrameAtTheNextTe)
{
	set("trigger_masked", "1");
	// Unmasked 10 ns after the second TE, which has already passed, so no frame starts until the
	// third.
	clock.run_until(te(2) + 10);
	wr(D::DECON_TRIGGER, D::TRIGGER_HW);
	EXPECT_EQ(decon.frames_started(), 0u);
	clock.run_until(te(3) - 1);
	EXPECT_EQ(decon.frames_started(), 0u);
	clock.run_until(te(3));
	EXPECT_EQ(decon.frames_started(), 1u);
}

TEST_F(Decon0Frames, NothingIsScannedWhileTheSocIsOff)
{
	clock.run_until(te(1) + 1000);
	ASSERT_TRUE(decon.frame_in_flight());
	decon.soc_power(false);
	// Snapshots taken after power-off; each must stay unchanged for as long as the SoC is off.
	uint64_t reads = memory.reads, started = decon.frames_started(), tes = rd(D::DECON_TE_COUNT);
	// Hundreds of TE periods: a model that kept scanning fails in a second.
	clock.run_for(10ull * 1'000'000'000);
	EXPECT_FALSE(decon.frame_in_flight()) << "the frame in flight went with the power";
	EXPECT_EQ(decon.frames_started(), started);
	EXPECT_EQ(memory.reads, reads);
	EXPECT_EQ(rd(D::DECON_TE_COUNT), tes);

	decon.soc_power(true);
	// Two periods ensure at least one TE after power returns.
	clock.run_for(2 * te(1));
	EXPECT_GT(decon.frames_started(), started) << "scan-out runs again once the SoC is back";
	EXPECT_TRUE(checker.empty());
}

} // namespace
} // namespace vesk::hw::test
