// The CS47L93 codec as the handset uses it, behind our own 8-bit register
// map on I2C: FLL1 locking from MCLK1, SYSCLK, the microphone inputs and
// their bias, and AIF1, whose transmit slots carry the microphones while
// SYSCLK runs from a locked FLL1 and the input's path is powered.
//
// AIF1 follows the host's bit and frame clocks in the format it was set to
// and finds its slot width from them (its samples must fit).
//
// AIF1 TX slot 0 carries the main and the headset microphone, slot 1 the sub
// microphone. Each microphone gives a tone (knobs main_mic_hz, sub_mic_hz,
// headset_mic_hz; 0 is silence) at a quarter of full scale.
#pragma once

#include "i2c/i2c_register_file.h"
#include "support/audio_bus.h"
#include "support/model.h"

#include <vector>

namespace vesk::hw {

class Cs47l93 : public Model, public I2cRegisterFile, public AudioBusPeer {
public:
	static constexpr uint8_t ID = 0x00, FLL1_CTRL = 0x10, FLL1_IN_MHZ = 0x11, FLL1_OUT = 0x12,
				 FLL1_STATUS = 0x13, SYSCLK = 0x18, INPUTS = 0x20, MICBIAS = 0x21, AIF1_TX = 0x22,
				 AIF1_RX = 0x23, OUTPUTS = 0x24, AIF1_FMT = 0x25, AIF1_WIDTH = 0x26;
	static constexpr uint64_t FLL_LOCK_NS = 150000;
	static constexpr double AMPLITUDE = 0.25 * 2147483647.0;

	Cs47l93(std::string name, ModelContext &ctx);

	bool fll1_locked() const { return fll_locked_; }
	bool sysclk_running() const;
	// The words the codec drove on AIF1 since it was attached, frame by frame (2 slots).
	const std::vector<int32_t> &transmitted() const { return sent_; }
	// A microphone's sample at frame n of its tone.
	int32_t mic_sample(double hz, uint64_t n) const;

	void bus_clock(const AudioBusFormat *fmt) override;
	void bus_transmit(std::span<int32_t> words, unsigned frames) override;

private:
	void on_reg(uint8_t reg, uint8_t value);

	ModelContext &ctx_;
	bool fll_locked_ = false;
	Clock::EventId fll_event_ = 0;
	bool clocked_ = false;
	AudioBusFormat fmt_;
	uint64_t frame_ = 0; // frames since power-up of the inputs
	double main_hz_ = 1000, sub_hz_ = 440, headset_hz_ = 0;
	std::vector<int32_t> sent_;
};

} // namespace vesk::hw
