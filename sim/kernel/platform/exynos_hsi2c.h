// The kernel image's driver of the SoC's high-speed I2C controllers. Their
// registers are not modelled: each controller hands its messages to the bus
// behind it, which the handset connects by the controller's address.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vesk::platform {

struct I2cWireMsg {
	uint16_t addr;
	bool read;
	uint8_t *buf;
	uint16_t len;
};

enum class I2cWireStatus {
	done,         // every message went through
	address_nack, // nobody acknowledged the address of message `done`
	data_nack,    // the chip refused a byte of message `done`
	bus_timeout,  // the bus hung during message `done` (SCL held low)
	early_stop,   // a stop on the lines ended the transfer after `done` messages
};

struct I2cWireResult {
	size_t done;
	I2cWireStatus status;
};

// Carries one transfer: the messages in order, repeated starts between them
// and a stop at the end.
using I2cWire = std::function<I2cWireResult(std::span<I2cWireMsg>)>;

// Connects the bus of the controller whose registers start at phys. A
// controller without a bus sees every address unacknowledged.
void hsi2c_connect(uint64_t phys, I2cWire wire);

} // namespace vesk::platform
