/*
 * Simulates the codec's clocking and microphone capture. Enabling FLL1 with a 26 MHz input and
 * output code 32 schedules a lock on the virtual clock. SYSCLK runs only once that lock holds.
 * Each transmitted frame then fills slots 0 and 1 with sine tones from the powered, biased
 * microphones. Register writes pass through on_reg, which keeps ID and FLL1_STATUS from being
 * overwritten.
 */
#include "cs47l93.h"

#include <cmath>

namespace vesk::hw {

Cs47l93::Cs47l93(std::string name, ModelContext &ctx) : Model(std::move(name)), ctx_(ctx)
{
	regs[ID] = 0x93;
	on_write = [this](uint8_t reg, uint8_t value) { on_reg(reg, value); };
	knobs().define("main_mic_hz", &main_hz_, "tone of the main microphone in Hz (0: silence)");
	knobs().define("sub_mic_hz", &sub_hz_, "tone of the sub microphone in Hz (0: silence)");
	knobs().define("headset_mic_hz", &headset_hz_, "tone of the headset microphone in Hz (0: silence)");
}

bool Cs47l93::sysclk_running() const
{
	uint8_t s = regs[SYSCLK];
	// Bit 0 enables SYSCLK and bits 3:1 must select source 4; e.g. 0x09 runs once FLL1 has locked.
	return (s & 1) && ((s >> 1) & 7) == 4 && fll_locked_;
}

void Cs47l93::on_reg(uint8_t reg, uint8_t value)
{
	if (reg == ID)
		regs[ID] = 0x93;
	if (reg == FLL1_STATUS)
		regs[FLL1_STATUS] = fll_locked_;
	if (reg != FLL1_CTRL)
		return;
	if (!(value & 1)) {
		if (fll_event_)
			ctx_.clock.cancel(fll_event_);
		fll_event_ = 0;
		fll_locked_ = false;
		regs[FLL1_STATUS] = 0;
		return;
	}
	// FLL1 locks 98.304 MHz from a 26 MHz MCLK1 only.
	if (fll_locked_ || fll_event_ || regs[FLL1_IN_MHZ] != 26 || regs[FLL1_OUT] != 32)
		return;
	// The lock lands FLL_LOCK_NS (150 µs) later; clearing bit 0 before then cancels it.
	fll_event_ = ctx_.clock.schedule_in(FLL_LOCK_NS, [this] {
		fll_event_ = 0;
		fll_locked_ = true;
		regs[FLL1_STATUS] = 1;
	});
}

int32_t Cs47l93::mic_sample(double hz, uint64_t n) const
{
	if (hz <= 0)
		return 0;
	// Tones are timed in 48 kHz frames; e.g. 1000 Hz repeats every 48 frames, peaking at a quarter
	// of full scale.
	return (int32_t)std::lround(AMPLITUDE * std::sin(2 * M_PI * hz * (double)n / 48000.0));
}

void Cs47l93::bus_clock(const AudioBusFormat *fmt)
{
	clocked_ = fmt != nullptr;
	if (fmt) {
		fmt_ = *fmt;
		if (!sysclk_running())
			ctx_.checker.report(name(), "AIF1 clocked while SYSCLK does not run");
		std::string bad = audio_bus_mismatch(*fmt, regs[AIF1_FMT], regs[AIF1_WIDTH], false);
		if (!bad.empty())
			ctx_.checker.report(name(), "AIF1: " + bad);
	}
}

void Cs47l93::bus_transmit(std::span<int32_t> words, unsigned frames)
{
	unsigned slots = fmt_.slots;
	bool live = sysclk_running() && (regs[AIF1_TX] & 3);
	uint8_t in = regs[INPUTS], bias = regs[MICBIAS], tx = regs[AIF1_TX];
	for (unsigned f = 0; f < frames; f++, frame_++) {
		int32_t s0 = 0, s1 = 0;
		if (live) {
			// A microphone needs its input powered and its bias on.
			if ((tx & 1) && (in & 0x4) && (bias & 0x1))
				s0 += mic_sample(main_hz_, frame_);
			if ((tx & 1) && (in & 0x1) && (bias & 0x4))
				s0 += mic_sample(headset_hz_, frame_);
			if ((tx & 2) && (in & 0x8) && (bias & 0x2))
				s1 = mic_sample(sub_hz_, frame_);
		}
		// Slots beyond the bus's width are skipped, but sent_ keeps both slots for every frame
		// whatever the bus width.
		if (slots > 0)
			words[f * slots] = s0;
		if (slots > 1)
			words[f * slots + 1] = s1;
		sent_.push_back(s0);
		sent_.push_back(s1);
	}
}

} // namespace vesk::hw
