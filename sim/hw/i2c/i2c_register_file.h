// A chip whose registers are bytes behind an 8-bit address pointer, the
// common shape of small I2C chips: a write sets the pointer with its first
// byte and stores the rest from there on; a read returns bytes from the
// pointer on; the pointer advances by itself after each byte.
#pragma once

#include "i2c_bus.h"

#include <array>
#include <cstdint>
#include <functional>

namespace vesk::hw {

class I2cRegisterFile : public I2cPeer {
public:
	bool i2c_present() const override { return powered; }
	void i2c_write(std::span<const uint8_t> data) override
	{
		if (data.empty())
			return;
		pointer_ = data[0];
		for (size_t i = 1; i < data.size(); i++) {
			uint8_t reg = pointer_++;
			regs[reg] = data[i];
			if (on_write)
				on_write(reg, data[i]);
		}
	}
	void i2c_read(std::span<uint8_t> data) override
	{
		for (auto &b : data)
			b = regs[pointer_++];
	}

	std::array<uint8_t, 256> regs{};
	// An unpowered chip does not acknowledge its address.
	bool powered = true;
	// Runs after each register a write stored.
	std::function<void(uint8_t reg, uint8_t value)> on_write;
	uint8_t pointer() const { return pointer_; }

private:
	uint8_t pointer_ = 0;
};

} // namespace vesk::hw
