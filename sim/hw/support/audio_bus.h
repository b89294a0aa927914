// A serial audio bus (I2S or DSP/TDM): the host drives bit and frame clocks
// and exchanges frames of slots with the chips on the bus. Samples travel as
// 32-bit words, left-justified in their slot width as the wire carries them.
#pragma once

#include <cstdint>
#include <span>

namespace vesk::hw {

struct AudioBusFormat {
	uint64_t bclk_hz = 0;
	unsigned slots = 0;     // channels per frame
	unsigned slot_bits = 0; // bits per slot
	bool dsp_a = false;     // DSP mode A, else I2S
	bool bclk_inverted = false;
	uint64_t frame_hz() const { return slots && slot_bits ? bclk_hz / (slots * slot_bits) : 0; }
};

class AudioBusPeer {
public:
	virtual ~AudioBusPeer() = default;
	// The clocks start (fmt) or stop (nullptr).
	virtual void bus_clock(const AudioBusFormat *fmt) = 0;
	// Frames the host transmits: frames x slots words.
	virtual void bus_receive(std::span<const int32_t> words, unsigned frames) { (void)words, (void)frames; }
	// Frames the host receives; a chip fills the slots it drives, others stay 0.
	virtual void bus_transmit(std::span<int32_t> words, unsigned frames) { (void)words, (void)frames; }
};

} // namespace vesk::hw
