// The bus board: two I2C controllers with register-file chips on them, the
// PMU and system-register blocks, booted by the handset's machine.
#pragma once

#include <linux/i2c.h>
#include <linux/of.h>

#include "handset_fixture.h"
#include "i2c/i2c_bus.h"
#include "i2c/i2c_register_file.h"

#include <string>

namespace vesk::test {

// A chip on the board's I2C buses: registers behind an 8-bit pointer.
struct TestChip : hw::Model, hw::I2cRegisterFile {
	explicit TestChip(std::string name) : hw::Model(std::move(name)) {}
};

class BusBoardTest : public HandsetTest {
protected:
	std::string board_dtb() const override { return VESK_TEST_DTB_DIR "/bus-board.dtb"; }
	void SetUp() override
	{
		HandsetTest::SetUp();
		boot();
	}

	hw::I2cBus &bus(const std::string &node) { return dynamic_cast<hw::I2cBus &>(*machine().model(node)); }
	hw::I2cBus &bus3() { return bus("i2c@10900000"); }
	hw::I2cBus &bus4() { return bus("i2c@10910000"); }
	TestChip &chip(const std::string &node) { return dynamic_cast<TestChip &>(*machine().model(node)); }

	// The client the tree made for a node, by its path; nullptr without one.
	struct i2c_client *client(const char *path)
	{
		struct device_node *np = of_find_node_by_path(path);
		struct i2c_client *c = of_find_i2c_device_by_node(np);
		of_node_put(np);
		if (c)
			put_device(&c->dev);
		return c;
	}
	struct i2c_client *sensor() { return client("/soc@0/i2c@10900000/sensor@10"); }
	struct i2c_client *lens() { return client("/soc@0/i2c@10900000/lens@c"); }
	struct i2c_client *pmic() { return client("/soc@0/i2c@10900000/pmic@59"); }
};

} // namespace vesk::test
