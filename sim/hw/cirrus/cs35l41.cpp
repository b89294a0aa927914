/*
 * Checks the amplifier's register settings against the audio bus each time its clock starts,
 * reporting every mismatch, and records one sample per frame from its receive slot while clocked
 * with AMP bit 0 set.
 */
#include "cs35l41.h"

namespace vesk::hw {

Cs35l41::Cs35l41(std::string name, ModelContext &ctx) : Model(std::move(name)), ctx_(ctx)
{
	regs[ID] = 0x41;
	// A write to ID is undone, so it keeps reading 0x41.
	on_write = [this](uint8_t reg, uint8_t) {
		if (reg == ID)
			regs[ID] = 0x41;
	};
}

void Cs35l41::bus_clock(const AudioBusFormat *fmt)
{
	clocked_ = fmt != nullptr;
	if (!fmt)
		return;
	fmt_ = *fmt;
	if (configured_bclk_hz() != fmt->bclk_hz)
		ctx_.checker.report(name(), "BCLK " + std::to_string(configured_bclk_hz()) + " Hz configured, the bus runs at " +
						    std::to_string(fmt->bclk_hz) + " Hz");
	std::string bad = audio_bus_mismatch(*fmt, regs[ASP_FMT], regs[ASP_WIDTH]);
	if (!bad.empty())
		ctx_.checker.report(name(), "ASP: " + bad);
	if (slot() >= fmt->slots)
		ctx_.checker.report(name(), "receive slot " + std::to_string(slot()) + " beyond the bus's " +
						    std::to_string(fmt->slots) + " slots");
}

void Cs35l41::bus_receive(std::span<const int32_t> words, unsigned frames)
{
	if (!clocked_ || !(regs[AMP] & 1))
		return;
	unsigned slots = fmt_.slots, s = slot();
	// Frame f occupies words f*slots onward; a slot at or past the bus width records 0 instead of
	// reading outside the frame.
	for (unsigned f = 0; f < frames; f++)
		played_.push_back(s < slots ? words[f * slots + s] : 0);
}

} // namespace vesk::hw
