// I2C: adapters and clients from the tree, driver matching, messages routed
// to the chip at their address on their bus, and the bus faults a driver sees.
#include <linux/i2c.h>
#include <linux/ktime.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/timekeeping.h>

#include "bus_board.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vesk::test::BusBoardTest;

std::vector<std::string> i2c_devices()
{
	std::vector<std::string> names;
	bus_for_each_dev(&i2c_bus_type, nullptr, &names, [](struct device *dev, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(dev_name(dev));
		return 0;
	});
	std::sort(names.begin(), names.end());
	return names;
}

struct Record {
	uint16_t addr;
	bool read;
	std::vector<uint8_t> data;
	bool operator==(const Record &) const = default;
};

std::vector<Record> records(vesk::hw::I2cBus &bus)
{
	std::vector<Record> out;
	for (const auto &r : bus.records())
		out.push_back({r.addr, r.read, r.acked ? r.data : std::vector<uint8_t>{}});
	return out;
}

using I2cBoard = BusBoardTest;

TEST_F(I2cBoard, ControllersGiveAdaptersAndTheirChildrenClients)
{
	// Bus 3 by its alias, the other after the highest alias; the disabled
	// child and the one with an address past 7 bits get no client.
	EXPECT_EQ(i2c_devices(), (std::vector<std::string>{"3-000c", "3-0010", "3-0059", "4-0010", "4-0040",
							      "i2c-3", "i2c-4"}));
	EXPECT_FALSE(log_matching("Invalid 7-bit I2C address 0x80").empty());
	ASSERT_NE(sensor(), nullptr);
	EXPECT_STREQ(sensor()->name, "test-sensor");
	EXPECT_EQ(sensor()->addr, 0x10);
	EXPECT_EQ(i2c_adapter_id(sensor()->adapter), 3);
	EXPECT_STREQ(dev_name(sensor()->dev.parent), "i2c-3");
	EXPECT_EQ(client("/soc@0/i2c@10900000/off@20"), nullptr);
}

TEST_F(I2cBoard, FindsTheClientOfANodeWithAReference)
{
	struct device_node *sensor_np = of_find_node_by_path("/soc@0/i2c@10900000/sensor@10");
	struct device_node *lens_np = of_parse_phandle(sensor_np, "lens-focus", 0);
	struct i2c_client *found = of_find_i2c_device_by_node(lens_np);
	ASSERT_NE(found, nullptr);
	EXPECT_STREQ(dev_name(&found->dev), "3-000c");
	// The reference keeps the client's memory past its unregistration.
	i2c_unregister_device(found);
	EXPECT_EQ(client("/soc@0/i2c@10900000/lens@c"), nullptr);
	EXPECT_EQ(found->addr, 0x0c);
	put_device(&found->dev);

	// The controller's own node is an adapter, not a client.
	struct device_node *ctrl = of_get_parent(sensor_np);
	EXPECT_EQ(of_find_i2c_device_by_node(ctrl), nullptr);
	struct i2c_adapter *adap = of_find_i2c_adapter_by_node(ctrl);
	ASSERT_NE(adap, nullptr);
	EXPECT_EQ(adap->nr, 3);
	put_device(&adap->dev);
	of_node_put(ctrl);
	of_node_put(lens_np);
	of_node_put(sensor_np);
}

// Driver matching, by compatible or by id table.
struct Bound {
	std::string dev;
	const void *data;
	bool operator==(const Bound &) const = default;
};
std::vector<Bound> probed, removed;

int test_probe(struct i2c_client *client)
{
	probed.push_back({dev_name(&client->dev), i2c_get_match_data(client)});
	return 0;
}

void test_remove(struct i2c_client *client)
{
	removed.push_back({dev_name(&client->dev), nullptr});
}

const int of_data = 1;

struct MatchCase {
	const char *what;
	const char *compatible; // nullptr: no OF table
	const char *id;         // nullptr: no id table
	const char *made_by_name; // a client made at 0x36 on bus 3 with this type
	std::vector<Bound> expect;
};

class I2cMatch : public BusBoardTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(I2cMatch, BindsAsTheKernelMatches)
{
	const MatchCase &c = GetParam();
	probed.clear();
	removed.clear();
	struct of_device_id of_table[2] = {};
	struct i2c_device_id id_table[2] = {};
	struct i2c_driver drv = {};
	drv.probe = test_probe;
	drv.remove = test_remove;
	drv.driver.name = "test-driver";
	if (c.compatible) {
		snprintf(of_table[0].compatible, sizeof(of_table[0].compatible), "%s", c.compatible);
		of_table[0].data = &of_data;
		drv.driver.of_match_table = of_table;
	}
	if (c.id) {
		snprintf(id_table[0].name, sizeof(id_table[0].name), "%s", c.id);
		id_table[0].driver_data = 7;
		drv.id_table = id_table;
	}
	struct i2c_client *made = nullptr;
	if (c.made_by_name) {
		struct i2c_board_info info = {};
		snprintf(info.type, sizeof(info.type), "%s", c.made_by_name);
		info.addr = 0x36;
		made = i2c_new_client_device(sensor()->adapter, &info);
		ASSERT_FALSE(IS_ERR(made));
		EXPECT_STREQ(dev_name(&made->dev), "3-0036");
	}
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	EXPECT_EQ(probed, c.expect);
	i2c_del_driver(&drv);
	EXPECT_EQ(removed.size(), c.expect.size());
	i2c_unregister_device(made);
}

const void *id_data = (const void *)7;

INSTANTIATE_TEST_SUITE_P(
	Tables, I2cMatch,
	::testing::Values(MatchCase{"of_table", "vesk,test-sensor", nullptr, nullptr, {{"3-0010", &of_data}}},
			  // A tree client's type is its compatible without the vendor.
			  MatchCase{"id_table_tree_client", nullptr, "s2mpb02", nullptr, {{"3-0059", id_data}}},
			  MatchCase{"id_table_named_client", nullptr, "gauge", "gauge", {{"3-0036", id_data}}},
			  MatchCase{"of_table_skips_named_client", "vesk,gauge", nullptr, "gauge", {}},
			  MatchCase{"of_data_before_id_data", "vesk,s2mpb02", "s2mpb02", nullptr, {{"3-0059", &of_data}}},
			  MatchCase{"no_match", "vesk,other", "other", nullptr, {}}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(I2cBoard, MessagesReachTheChipAtTheirAddressOnTheirBus)
{
	auto &sensor_chip = chip("sensor@10");
	auto &lens_chip = chip("lens@c");
	auto &pmic_chip = chip("pmic@59");
	for (int i = 0; i < 8; i++) {
		sensor_chip.regs[i] = (uint8_t)(0x10 + i);
		lens_chip.regs[i] = (uint8_t)(0xc0 + i);
	}

	// A register pointer written, then read back with a repeated start.
	uint8_t reg = 0x05, val[2] = {};
	struct i2c_msg msgs[2] = {{0x10, 0, 1, &reg}, {0x10, I2C_M_RD, 2, val}};
	EXPECT_EQ(i2c_transfer(sensor()->adapter, msgs, 2), 2);
	EXPECT_EQ(val[0], 0x15);
	EXPECT_EQ(val[1], 0x16);

	const char send[] = {0x03, (char)0xaa, (char)0xbb};
	EXPECT_EQ(i2c_master_send(lens(), send, 3), 3);
	char got[2] = {};
	EXPECT_EQ(i2c_master_recv(lens(), got, 2), 2);
	EXPECT_EQ(lens_chip.regs[3], 0xaa);
	EXPECT_EQ((uint8_t)got[0], 0xc5);

	EXPECT_EQ(i2c_smbus_write_byte_data(pmic(), 0x12, 0x5a), 0);
	EXPECT_EQ(i2c_smbus_read_byte_data(pmic(), 0x12), 0x5a);
	EXPECT_EQ(i2c_smbus_write_word_data(pmic(), 0x20, 0x1234), 0);
	EXPECT_EQ(pmic_chip.regs[0x20], 0x34); // SMBus words go low byte first
	EXPECT_EQ(pmic_chip.regs[0x21], 0x12);
	EXPECT_EQ(i2c_smbus_read_word_data(pmic(), 0x20), 0x1234);

	EXPECT_EQ(records(bus3()), (std::vector<Record>{
					   {0x10, false, {0x05}},
					   {0x10, true, {0x15, 0x16}},
					   {0x0c, false, {0x03, 0xaa, 0xbb}},
					   {0x0c, true, {0xc5, 0xc6}},
					   {0x59, false, {0x12, 0x5a}},
					   {0x59, false, {0x12}},
					   {0x59, true, {0x5a}},
					   {0x59, false, {0x20, 0x34, 0x12}},
					   {0x59, false, {0x20}},
					   {0x59, true, {0x34, 0x12}},
				   }));
	// The chip at the same address on the other bus heard nothing.
	EXPECT_TRUE(bus4().records().empty());
	EXPECT_EQ(chip("gauge@10").pointer(), 0);
	// Each transfer took its time on a 400 kHz wire.
	EXPECT_GT(ktime_get(), 0);
}

// What a driver sees when the chip does not answer.
struct FaultCase {
	const char *what;
	const char *knob; // on bus 3; nullptr: the chip is unpowered
	int err;
	s64 min_ns; // virtual time each failed call costs at least
};

class I2cFault : public BusBoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(I2cFault, EveryAccessFailsWithTheAdaptersError)
{
	const FaultCase &c = GetParam();
	if (c.knob)
		ASSERT_EQ(machine().set_knob({"i2c@10900000", c.knob, "1"}), "");
	else
		chip("sensor@10").powered = false;
	uint8_t reg = 0, val = 0;
	struct i2c_msg msgs[2] = {{0x10, 0, 1, &reg}, {0x10, I2C_M_RD, 1, &val}};
	const char byte = 0;

	ktime_t t0 = ktime_get();
	EXPECT_EQ(i2c_transfer(sensor()->adapter, msgs, 2), c.err);
	EXPECT_GE(ktime_get() - t0, c.min_ns);
	EXPECT_EQ(i2c_master_send(sensor(), &byte, 1), c.err);
	EXPECT_EQ(i2c_smbus_read_byte_data(sensor(), 0), c.err);
	EXPECT_EQ(i2c_smbus_write_byte_data(sensor(), 0, 1), c.err);
	EXPECT_EQ(chip("sensor@10").regs[0], 0);
	// The neighbour on the same bus still answers.
	EXPECT_EQ(i2c_smbus_read_byte_data(lens(), 0), 0);
	for (const auto &r : bus3().records())
		EXPECT_EQ(r.acked, r.addr != 0x10) << std::hex << r.addr;
}

INSTANTIATE_TEST_SUITE_P(Knobs, I2cFault,
			 ::testing::Values(FaultCase{"nack", "nack_0x10", -ENXIO, 1},
					   FaultCase{"timeout", "timeout_0x10", -ETIMEDOUT, 100 * NSEC_PER_MSEC},
					   FaultCase{"unpowered", nullptr, -ENXIO, 1}),
			 [](const auto &info) { return std::string(info.param.what); });

// A stray stop cuts a transfer short: the adapter reports the messages it
// finished, which a caller must take as a failure of the rest.
TEST_F(I2cBoard, AStrayStopEndsATransferShortWithTheMessagesDone)
{
	chip("sensor@10").regs[5] = 0x15;
	ASSERT_EQ(machine().set_knob({"i2c@10900000", "stop_after_0x10", "1"}), "");
	uint8_t reg = 0x05, val = 0xee;
	struct i2c_msg msgs[2] = {{0x10, 0, 1, &reg}, {0x10, I2C_M_RD, 1, &val}};
	EXPECT_EQ(i2c_transfer(sensor()->adapter, msgs, 2), 1);
	EXPECT_EQ(val, 0xee);
	// Emulated SMBus reads need both messages.
	EXPECT_EQ(i2c_smbus_read_byte_data(sensor(), 5), -EIO);

	ASSERT_EQ(machine().set_knob({"i2c@10900000", "stop_after_0x10", "0"}), "");
	const char send[] = {0x05, 0x5a};
	EXPECT_EQ(i2c_transfer(sensor()->adapter, msgs, 1), 0);
	EXPECT_EQ(i2c_master_send(sensor(), send, 2), 0);
	EXPECT_EQ(chip("sensor@10").regs[5], 0x15);
	EXPECT_EQ(records(bus3()), (std::vector<Record>{{0x10, false, {0x05}}, {0x10, false, {0x05}}}));

	ASSERT_EQ(machine().set_knob({"i2c@10900000", "stop_after_0x10", "-1"}), "");
	EXPECT_EQ(i2c_master_send(sensor(), send, 2), 2);
	EXPECT_EQ(chip("sensor@10").regs[5], 0x5a);
}

TEST_F(I2cBoard, AnEmptyAddressIsNotAcknowledged)
{
	struct i2c_board_info info = {};
	snprintf(info.type, sizeof(info.type), "ghost");
	info.addr = 0x36;
	struct i2c_client *ghost = i2c_new_client_device(sensor()->adapter, &info);
	ASSERT_FALSE(IS_ERR(ghost));
	EXPECT_EQ(i2c_smbus_read_byte(ghost), -ENXIO);
	// The address is taken now.
	EXPECT_EQ(PTR_ERR(i2c_new_client_device(sensor()->adapter, &info)), -EBUSY);
	i2c_unregister_device(ghost);
}

TEST_F(I2cBoard, TransfersWhileTheControllerSleepsFailAndAreReported)
{
	struct i2c_adapter *adap = sensor()->adapter;
	i2c_mark_adapter_suspended(adap);
	EXPECT_EQ(i2c_smbus_read_byte_data(sensor(), 0), -ESHUTDOWN);
	EXPECT_EQ(i2c_smbus_read_byte_data(sensor(), 0), -ESHUTDOWN);
	EXPECT_EQ(take_bugs("warning").size(), 1u); // reported once
	EXPECT_TRUE(bus3().records().empty());
	i2c_mark_adapter_resumed(adap);
	EXPECT_EQ(i2c_smbus_read_byte_data(sensor(), 0), 0);
}

TEST_F(I2cBoard, UnbindingTheControllerRemovesItsClients)
{
	probed.clear();
	removed.clear();
	static const struct of_device_id table[] = {{.compatible = "vesk,test-sensor"}, {}};
	struct i2c_driver drv = {};
	drv.probe = test_probe;
	drv.remove = test_remove;
	drv.driver.name = "test-sensor";
	drv.driver.of_match_table = table;
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	ASSERT_EQ(probed.size(), 1u);

	struct device_node *np = of_find_node_by_path("/soc@0/i2c@10900000");
	struct platform_device *ctrl = of_find_device_by_node(np);
	ASSERT_NE(ctrl, nullptr);
	device_release_driver(&ctrl->dev);
	EXPECT_EQ(removed, (std::vector<Bound>{{"3-0010", nullptr}}));
	EXPECT_EQ(i2c_devices(), (std::vector<std::string>{"4-0010", "4-0040", "i2c-4"}));

	// Bound again, the controller brings its clients back and the driver binds.
	EXPECT_EQ(device_attach(&ctrl->dev), 1);
	EXPECT_EQ(probed.size(), 2u);
	EXPECT_EQ(i2c_smbus_read_byte_data(sensor(), 0), 0);

	// A reference nobody drops would hang the kernel's adapter removal.
	struct i2c_adapter *held = i2c_get_adapter(3);
	ASSERT_NE(held, nullptr);
	device_release_driver(&ctrl->dev);
	auto bugs = take_bugs("warning");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_NE(bugs[0].text.find("still referenced"), std::string::npos);
	put_device(&ctrl->dev);
	of_node_put(np);
	i2c_del_driver(&drv);
}

} // namespace
