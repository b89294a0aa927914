// A serial audio bus (I2S or DSP/TDM): the host drives bit and frame clocks
// and exchanges frames of slots with the chips on the bus. Samples travel as
// 32-bit words, left-justified in their slot width as the wire carries them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk::hw {

struct AudioBusFormat {
	uint64_t bclk_hz = 0;
	unsigned slots = 0;     // channels per frame
	unsigned slot_bits = 0; // bits per slot
	bool dsp_a = false;     // DSP mode A, else I2S
	bool bclk_inverted = false;
	uint64_t frame_hz() const { return slots && slot_bits ? bclk_hz / (slots * slot_bits) : 0; }
};

// What a chip's port was told against the bus it finds: "" when they agree.
// fmt_reg: bit 0 DSP mode A, bit 1 bit clock inverted; width 0: not set up.
// A port that finds its slots from the frame clock (exact_width false) only
// needs slots that hold its samples.
inline std::string audio_bus_mismatch(const AudioBusFormat &bus, unsigned fmt_reg, unsigned width,
				      bool exact_width = true)
{
	std::string out;
	auto add = [&out](std::string s) { out += (out.empty() ? "" : "; ") + s; };
	if ((bool)(fmt_reg & 1) != bus.dsp_a)
		add(std::string("bus runs ") + (bus.dsp_a ? "DSP mode A" : "I2S") + ", port set for " +
		    (fmt_reg & 1 ? "DSP mode A" : "I2S"));
	if ((bool)(fmt_reg & 2) != bus.bclk_inverted)
		add(std::string("bit clock ") + (bus.bclk_inverted ? "inverted" : "normal") + " on the bus, " +
		    (fmt_reg & 2 ? "inverted" : "normal") + " at the port");
	if (width && (exact_width ? width != bus.slot_bits : width > bus.slot_bits))
		add("slots of " + std::to_string(bus.slot_bits) + " bits on the bus, " + std::to_string(width) +
		    " at the port");
	return out;
}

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
