/*
 * Registers a bus model for each I2C controller node. connect_i2c_controllers gives the kernel's
 * controller driver at each node's first register address a function that runs its messages over
 * that bus and maps the outcome.
 */
#include "i2c.h"

#include "../machine.h"
#include "../model_registry.h"

#include "i2c/i2c_bus.h"
#include "platform/exynos_hsi2c.h"

#include <vector>

namespace vesk::handset {

namespace {

const RegisterModel hsi2c_model("samsung,exynos9820-hsi2c", [](const BoardNode &node, hw::ModelContext &) {
	return std::make_unique<hw::I2cBus>(node.name);
});

platform::I2cWireResult carry(hw::I2cBus &bus, std::span<platform::I2cWireMsg> msgs)
{
	std::vector<hw::I2cMessage> wire;
	wire.reserve(msgs.size());
	for (const auto &m : msgs)
		wire.push_back({m.addr, m.read, std::span<uint8_t>(m.buf, m.len)});
	hw::I2cOutcome out = bus.transfer(wire);
	switch (out.status) {
	case hw::I2cOutcome::done:
		return {out.messages_done, platform::I2cWireStatus::done};
	case hw::I2cOutcome::address_nack:
		return {out.messages_done, platform::I2cWireStatus::address_nack};
	case hw::I2cOutcome::data_nack:
		return {out.messages_done, platform::I2cWireStatus::data_nack};
	case hw::I2cOutcome::early_stop:
		return {out.messages_done, platform::I2cWireStatus::early_stop};
	case hw::I2cOutcome::bus_timeout:
		break;
	}
	// bus_timeout, and any status outside the listed cases, report a bus timeout; messages_done is
	// passed through in every case.
	return {out.messages_done, platform::I2cWireStatus::bus_timeout};
}

} // namespace

void connect_i2c_controllers(Machine &m)
{
	for (const auto &n : m.board()) {
		auto *bus = dynamic_cast<hw::I2cBus *>(m.model(n.name));
		if (!bus || n.regs.empty())
			continue;
		platform::hsi2c_connect(n.regs[0].phys,
					[bus](std::span<platform::I2cWireMsg> msgs) { return carry(*bus, msgs); });
	}
}

} // namespace vesk::handset
