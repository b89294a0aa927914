// The handset's panel output: DECON0 with the S6E3FA7 on its DSI link, built
// for the DECON0 node, and the boot picture the bootloader left in memory.
#pragma once

#include "decon/decon0.h"
#include "decon/decon2.h"
#include "panel/s6e3fa7.h"

namespace vesk::handset {

// Where the bootloader's 1080 x 2280 ARGB8888 picture lies.
constexpr uint64_t BOOT_PICTURE_ADDR = 0xf1000000;
constexpr uint64_t BOOT_PICTURE_BYTES = 1080ull * 2280 * 4;

class DisplayOutput : public hw::Decon0 {
public:
	explicit DisplayOutput(hw::ModelContext &ctx);
	hw::S6e3fa7 &panel() { return panel_; }
	// The DisplayPort path: DECON2, its IDMA channel and DPP, at fixed addresses.
	hw::Decon2 &decon2() { return decon2_; }
	std::vector<Window> windows() override;
	std::vector<Line> lines() override { return {{hw::Decon2::SPI, &decon2_.irq()}}; }

private:
	hw::S6e3fa7 panel_;
	hw::Decon2 decon2_;
};

} // namespace vesk::handset
