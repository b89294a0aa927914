// Register maps: what each operation puts on the bus, the range checks, the
// device-managed lookup, and polling with the kernel's sleeps and last read.
#include <linux/i2c.h>
#include <linux/ktime.h>
#include <linux/regmap.h>
#include <linux/timekeeping.h>

#include "bus_board.h"

#include <string>
#include <vector>

namespace {

using vesk::test::BusBoardTest;

// One I2C message as the PMIC saw it. The defaulted == lets whole sequences be compared.
struct Msg {
	bool read;
	std::vector<uint8_t> data;
	bool operator==(const Msg &) const = default;
};

// Globals because an i2c probe callback gets no context argument: bind() sets the config before
// registering, and map_probe stores the result.
const struct regmap_config *probe_config;
struct regmap *probe_map;

// The map is device-managed, so unbinding the driver frees it; the unbind test relies on this.
int map_probe(struct i2c_client *client)
{
	probe_map = devm_regmap_init_i2c(client, probe_config);
	return PTR_ERR_OR_ZERO(probe_map);
}

const struct of_device_id pmic_table[] = {{.compatible = "vesk,s2mpb02"}, {}};

// A driver on the PMIC that builds its register map at probe.
class RegmapI2c : public BusBoardTest {
protected:
	struct i2c_driver drv = {};
	struct regmap *map = nullptr;
	vesk::test::TestChip *pmic_chip = nullptr;

	// Registering the driver probes pmic@59 before i2c_register_driver returns, so probe_map is
	// already set when it is checked.
	void bind(const struct regmap_config &config)
	{
		probe_config = &config;
		drv.probe = map_probe;
		drv.driver.name = "test-pmic";
		drv.driver.of_match_table = pmic_table;
		ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(probe_map));
		map = probe_map;
		pmic_chip = &chip("pmic@59");
	}
	void TearDown() override
	{
		// Registration sets driver.bus. A test that unbinds the driver itself clears it, so the
		// driver is not deleted twice.
		if (drv.driver.bus)
			i2c_del_driver(&drv);
		BusBoardTest::TearDown();
	}
	// The messages the PMIC saw since the last call.
	std::vector<Msg> seen()
	{
		std::vector<Msg> out;
		for (const auto &r : bus3().records())
			out.push_back({r.read, r.data});
		bus3().clear_records();
		return out;
	}
};

// With no cache, every read reaches the bus, so each operation's messages can be seen. 0x32 is the
// last valid register.
const struct regmap_config pmic_config = {
	.reg_bits = 8,
	.val_bits = 8,
	.max_register = 0x32,
	.cache_type = REGCACHE_NONE,
};

TEST_F(RegmapI2c, EachOperationPutsItsMessagesOnTheBus)
{
	bind(pmic_config);
	pmic_chip->regs[0x00] = 0x2a;
	pmic_chip->regs[0x20] = 0x0c;
	unsigned int v = 0;
	bool changed = true;

	EXPECT_EQ(regmap_read(map, 0x00, &v), 0);
	EXPECT_EQ(v, 0x2au);
	// A read is a write of the register address followed by a one-byte read.
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x00}}, {true, {0x2a}}}));

	EXPECT_EQ(regmap_write(map, 0x14, 0x9c), 0);
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x14, 0x9c}}}));

	// Read-modify-write: the other bits stay, an unchanged value is not written.
	EXPECT_EQ(regmap_update_bits_check(map, 0x20, 0x80, 0x80, &changed), 0);
	EXPECT_TRUE(changed);
	EXPECT_EQ(pmic_chip->regs[0x20], 0x8c);
	// The current value 0x0c is read, 0x80 is ORed in to give 0x8c, and the result is written
	// back.
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x20}}, {true, {0x0c}}, {false, {0x20, 0x8c}}}));
	EXPECT_EQ(regmap_set_bits(map, 0x20, 0x80), 0);
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x20}}, {true, {0x8c}}}));
	EXPECT_EQ(regmap_clear_bits(map, 0x20, 0x0c), 0);
	EXPECT_EQ(pmic_chip->regs[0x20], 0x80);
	// 0x8c with 0x0c cleared is 0x80. That is a changed value, so: address, read, write.
	EXPECT_EQ(seen().size(), 3u);
	EXPECT_EQ(regmap_write_bits(map, 0x20, 0x80, 0x80), 0); // forced
	EXPECT_EQ(seen().size(), 3u);
	EXPECT_EQ(regmap_test_bits(map, 0x20, 0x80), 1);
	EXPECT_EQ(regmap_test_bits(map, 0x20, 0x81), 0);
	seen();

	// Runs of registers go as one transfer, the chip advancing its pointer.
	const u8 out[3] = {0x11, 0x22, 0x33};
	u8 in[3] = {};
	EXPECT_EQ(regmap_bulk_write(map, 0x1e, out, 3), 0);
	EXPECT_EQ(regmap_bulk_read(map, 0x1e, in, 3), 0);
	EXPECT_EQ(std::vector<u8>(in, in + 3), std::vector<u8>(out, out + 3));
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x1e, 0x11, 0x22, 0x33}}, {false, {0x1e}}, {true, {0x11, 0x22, 0x33}}}));
	// Transfers counted across the whole test, since clear_records does not reset them. read 1,
	// write 1, update 2, set 1, clear 2, write_bits 2, two test_bits 2, bulk write 1, bulk read 1:
	// 13 in all.
	EXPECT_EQ(bus3().transfers(), 13u);
}

TEST_F(RegmapI2c, RegistersPastTheLastOneFailWithoutBusTraffic)
{
	bind(pmic_config);
	unsigned int v = 0;
	const u8 two[2] = {1, 2};
	u8 back[2];
	EXPECT_EQ(regmap_read(map, 0x32, &v), 0);
	seen();
	// Past max_register: reads and writes return -EIO, and a bulk read whose second register is
	// 0x33 fails too.
	EXPECT_EQ(regmap_read(map, 0x33, &v), -EIO);
	EXPECT_EQ(regmap_write(map, 0x33, 1), -EIO);
	EXPECT_EQ(regmap_update_bits(map, 0x40, 1, 1), -EIO);
	EXPECT_EQ(regmap_bulk_read(map, 0x32, back, 2), -EIO);
	EXPECT_EQ(regmap_bulk_write(map, 0x32, two, 2), -EINVAL);
	EXPECT_TRUE(seen().empty());
	EXPECT_EQ(regmap_get_max_register(map), 0x32);
}

TEST_F(RegmapI2c, BusErrorsComeBackFromEveryOperation)
{
	bind(pmic_config);
	ASSERT_EQ(machine().set_knob({"i2c@10900000", "nack_0x59", "1"}), "");
	unsigned int v = 0x77;
	u8 buf[2];
	EXPECT_EQ(regmap_read(map, 0, &v), -ENXIO);
	// A failed read leaves the caller's value untouched.
	EXPECT_EQ(v, 0x77u);
	EXPECT_EQ(regmap_write(map, 0, 1), -ENXIO);
	EXPECT_EQ(regmap_update_bits(map, 0, 1, 1), -ENXIO);
	EXPECT_EQ(regmap_bulk_read(map, 0, buf, 2), -ENXIO);
	// A failed read is not followed by a write.
	EXPECT_EQ(bus3().records().size(), 4u);
}

// With 16-bit registers and values, each goes high byte first.
TEST_F(RegmapI2c, SixteenBitRegistersAndValuesGoBigEndian)
{
	static const struct regmap_config wide = {.reg_bits = 16, .val_bits = 16};
	bind(wide);
	EXPECT_EQ(regmap_write(map, 0x0340, 0x1234), 0);
	// The register file takes the high address byte as its pointer and the
	// low one as data, so the value read back is what follows.
	pmic_chip->regs[0x04] = 0xab;
	pmic_chip->regs[0x05] = 0xcd;
	seen();
	unsigned int v = 0;
	// The read sends {0x03, 0x40}. The chip points at 0x03, stores 0x40 there and advances to
	// 0x04, so the two bytes read come from 0x04 and 0x05: 0xabcd.
	EXPECT_EQ(regmap_read(map, 0x0340, &v), 0);
	EXPECT_EQ(v, 0xabcdu);
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x03, 0x40}}, {true, {0xab, 0xcd}}}));
	const u16 vals[2] = {0x0102, 0x0304};
	// A bulk write is one message: the address bytes, then each value high byte first.
	EXPECT_EQ(regmap_bulk_write(map, 0x6f12, vals, 2), 0);
	EXPECT_EQ(seen(), (std::vector<Msg>{{false, {0x6f, 0x12, 0x01, 0x02, 0x03, 0x04}}}));
}

TEST_F(RegmapI2c, TheDeviceKeepsItsMapUntilUnbound)
{
	static const struct regmap_config named = {.name = "pmic", .reg_bits = 8, .val_bits = 8};
	bind(named);
	struct device *dev = &pmic()->dev;
	// Passing nullptr as the name returns the device's map whatever its name is; a wrong name
	// returns nothing.
	EXPECT_EQ(dev_get_regmap(dev, nullptr), map);
	EXPECT_EQ(dev_get_regmap(dev, "pmic"), map);
	EXPECT_EQ(dev_get_regmap(dev, "other"), nullptr);
	EXPECT_EQ(regmap_get_device(map), dev);
	EXPECT_EQ(dev_get_regmap(&sensor()->dev, nullptr), nullptr);
	i2c_del_driver(&drv);
	// The driver is already gone, so TearDown must not delete it again.
	drv.driver.bus = nullptr;
	EXPECT_EQ(dev_get_regmap(dev, nullptr), nullptr);
}

TEST_F(RegmapI2c, ConfigsTheBusCannotCarryAreRefused)
{
	static const struct regmap_config bad[] = {
		{.reg_bits = 8, .val_bits = 32},
		{.reg_bits = 12, .val_bits = 8},
		{.reg_bits = 8, .val_bits = 8, .cache_type = REGCACHE_RBTREE},
	};
	for (const auto &c : bad) {
		// regmap_init_i2c is not device-managed, but each config here fails, so there is nothing
		// to free.
		struct regmap *m = regmap_init_i2c(pmic(), &c);
		EXPECT_TRUE(IS_ERR(m));
		EXPECT_EQ(PTR_ERR(m), -EINVAL);
	}
}

// A status register whose bit turns on at a given virtual time.
struct Status {
	s64 ready_at_ns;
	int reads;
	int fail_with;
};

// Returns 0x11 once the virtual clock reaches ready_at_ns and 0x01 before, so the poll condition
// (val & 0x11) == 0x11 only holds after the ready time.
int status_read(void *context, unsigned int, unsigned int *val)
{
	auto *s = static_cast<Status *>(context);
	s->reads++;
	if (s->fail_with)
		return s->fail_with;
	*val = ktime_get() >= s->ready_at_ns ? 0x11 : 0x01;
	return 0;
}

int status_write(void *, unsigned int, unsigned int)
{
	return 0;
}

// ret, reads and elapsed_us are the expected return value, number of reads and virtual time spent.
struct PollCase {
	const char *what;
	unsigned long sleep_us, timeout_us;
	s64 ready_at_us; // -1: never
	int fail_with;
	int ret;
	int reads;
	s64 elapsed_us;
};

class RegmapPoll : public BusBoardTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(RegmapPoll, SleepsAsTheKernelsAndReadsOnceMoreAtTheDeadline)
{
	const PollCase &c = GetParam();
	static const struct regmap_config cfg = {.reg_bits = 32, .val_bits = 32, .reg_read = status_read,
						 .reg_write = status_write};
	// -1 becomes KTIME_MAX, so the bit never turns on.
	Status s{c.ready_at_us < 0 ? KTIME_MAX : c.ready_at_us * NSEC_PER_USEC, 0, c.fail_with};
	struct regmap *map = regmap_init(nullptr, nullptr, &s, &cfg);
	ASSERT_FALSE(IS_ERR(map));
	unsigned int val = 0;
	ktime_t t0 = ktime_get();
	// With 26 us sleeps: "ready_later" reads at 0, 26, 52 and 78, giving 4 reads and 78 us.
	// "ready_in_the_last_sleep" has its 40th read at 1014 succeed. "never" adds a 41st read.
	// "modem_power_wait" reads at 0 through 99996 (3847 reads), then at 100022, then once more:
	// 3849 reads.
	int ret = regmap_read_poll_timeout(map, 0x2da4, val, (val & 0x11) == 0x11, c.sleep_us, c.timeout_us);
	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(s.reads, c.reads);
	// Exact virtual time: only the poll's sleeps advance the clock.
	EXPECT_EQ(ktime_get() - t0, c.elapsed_us * NSEC_PER_USEC);
	regmap_exit(map);
}

// Sleeps of (100 >> 2) + 1 = 26 us: reads at 0, 26, ... 1014 us, the last
// past the 1000 us deadline, then one more.
INSTANTIATE_TEST_SUITE_P(
	Waits, RegmapPoll,
	::testing::Values(PollCase{"ready_at_once", 100, 1000, 0, 0, 0, 1, 0},
			  PollCase{"ready_later", 100, 1000, 60, 0, 0, 4, 78},
			  PollCase{"never", 100, 1000, -1, 0, -ETIMEDOUT, 41, 1014},
			  PollCase{"ready_in_the_last_sleep", 100, 1000, 1010, 0, 0, 40, 1014},
			  PollCase{"read_fails", 100, 1000, 0, -EIO, -EIO, 1, 0},
			  PollCase{"modem_power_wait", 100, 100000, -1, 0, -ETIMEDOUT, 3849, 100022}),
	[](const auto &info) { return std::string(info.param.what); });

} // namespace
