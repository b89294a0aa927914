// The handset's board with test consumers of GPIOs and pin states, booted:
// the pin controllers bound to their models.
#pragma once

#include <linux/platform_device.h>

#include "handset_fixture.h"
#include "pinctrl/samsung_pinctrl.h"

#include <string>

namespace vesk::test {

class PinsTest : public HandsetTest {
protected:
	void SetUp() override
	{
		machine_ = std::make_unique<handset::Machine>();
		machine_->kernel().report_hook = nullptr;
		std::string err;
		ASSERT_TRUE(machine_->load_board(VESK_TEST_DTB_DIR "/pins-board.dtb", err)) << err;
		boot();
	}
	hw::SamsungPinctrl &peric() { return pins("pinctrl@10430000"); }
	hw::SamsungPinctrl &alive() { return pins("pinctrl@15850000"); }
	hw::SamsungPinctrl &pins(const char *node)
	{
		auto *m = dynamic_cast<hw::SamsungPinctrl *>(machine().model(node));
		if (!m)
			throw std::runtime_error(std::string("no pin controller model at ") + node);
		return *m;
	}
	// A platform device of the board by its device name.
	struct device *find_device(const char *name)
	{
		struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
		put_device(dev);
		return dev;
	}
};

} // namespace vesk::test
