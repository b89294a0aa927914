// A CS35L41 amplifier behind our own 8-bit register map on I2C: it takes one
// receive slot of the TDM bus, checks the bit clock it was told against the
// bus, and records what it plays while its amplifier is on.
#pragma once

#include "i2c/i2c_register_file.h"
#include "support/audio_bus.h"
#include "support/model.h"

#include <vector>

namespace vesk::hw {

class Cs35l41 : public Model, public I2cRegisterFile, public AudioBusPeer {
public:
	static constexpr uint8_t ID = 0x00, BCLK_KHZ_LO = 0x10, BCLK_KHZ_HI = 0x11, RX_SLOT = 0x12, ASP_FMT = 0x13, AMP = 0x14,
				 ASP_WIDTH = 0x15;

	Cs35l41(std::string name, ModelContext &ctx);

	unsigned slot() const { return regs[RX_SLOT]; }
	uint64_t configured_bclk_hz() const { return (uint64_t)(regs[BCLK_KHZ_LO] | regs[BCLK_KHZ_HI] << 8) * 1000; }
	// The samples played, one per frame.
	const std::vector<int32_t> &played() const { return played_; }

	void bus_clock(const AudioBusFormat *fmt) override;
	void bus_receive(std::span<const int32_t> words, unsigned frames) override;

private:
	ModelContext &ctx_;
	AudioBusFormat fmt_;
	bool clocked_ = false;
	std::vector<int32_t> played_;
};

} // namespace vesk::hw
