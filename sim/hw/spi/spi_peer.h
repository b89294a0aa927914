// A chip on an SPI bus: it sees chip select fall and rise, and one byte
// exchanged per eight clocks in between (full duplex, most significant bit
// first).
#pragma once

#include <cstdint>

namespace vesk::hw {

class SpiPeer {
public:
	virtual ~SpiPeer() = default;
	// mode: clock polarity and phase (0 to 3); bits: the controller's word size.
	virtual void spi_select(unsigned mode, unsigned bits) { (void)mode, (void)bits; }
	virtual void spi_deselect() {}
	// The byte the controller shifts out; returns the byte the chip shifts back.
	virtual uint8_t spi_exchange(uint8_t mosi) = 0;
};

} // namespace vesk::hw
