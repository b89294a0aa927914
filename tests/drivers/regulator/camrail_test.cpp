// camrail_one and camrail_two: the chips' outputs as regulators, their
// voltages and enables as the chips see them, the switchers' ramp, the
// board's voltages, and the ways a probe fails.
#include <linux/device.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/regulator/consumer.h>

#include "case_name.h"
#include "core/sched.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "i2c/i2c_bus.h"
#include "module/loader.h"
#include "s2mpb/s2mpb.h"

#include <map>
#include <string>
#include <vector>

namespace {

using vesk::User;
using vesk::hw::S2mpb;

// These are the two chips' nodes in the machine, passed to chip(); their I2C clients are 2-0059
// and 2-0056, and 0x59 is the address register_writes filters on.
constexpr const char *B02 = "pmic@59";
constexpr const char *B03 = "pmic@56";

// Each test calls start() itself, which picks a board dtb from CAMRAIL_DTB_DIR by name, or the
// handset's own dtb when the name is empty; handles taken with get() are released in TearDown.
class Camrail : public vesk::test::HandsetTest {
protected:
	std::string board_dtb() const override
	{
		return board_.empty() ? VESK_BOARD_DTB : std::string(CAMRAIL_DTB_DIR "/") + board_ + ".dtb";
	}
	// This is left empty so gtest's automatic setup does nothing: start() runs the base setup only
	// after board_ is set, because board_dtb() reads it.
	void SetUp() override {}
	// Boots the board (the handset's when empty) and loads both drivers.
	void start(const std::string &board = "", const std::vector<vesk::handset::KnobSetting> &knobs = {},
		   const std::function<void()> &before_load = nullptr)
	{
		board_ = board;
		HandsetTest::SetUp();
		boot(knobs);
		// It runs after boot and before either module loads, so register values written here are
		// what the drivers find at probe.
		if (before_load)
			before_load();
		ASSERT_EQ(vesk::modprobe("camrail_one"), 0);
		ASSERT_EQ(vesk::modprobe("camrail_two"), 0);
		user_ = std::make_unique<User>();
	}
	void TearDown() override
	{
		// Consumer handles are put while the machine still exists, before the user and the base
		// fixture are torn down.
		for (auto *r : handles_)
			regulator_put(r);
		user_.reset();
		HandsetTest::TearDown();
	}
	S2mpb &chip(const char *name)
	{
		// A misspelled chip name throws with that name in the message instead of yielding a null
		// reference.
		auto *m = dynamic_cast<S2mpb *>(machine().model(name));
		if (!m)
			throw std::runtime_error(std::string("no power chip model ") + name);
		return *m;
	}
	vesk::hw::I2cBus &bus() { return *dynamic_cast<vesk::hw::I2cBus *>(machine().model("i2c@10960000")); }
	User &user() { return *user_; }
	uint64_t now() { return vesk::sched().now(); }

	// The regulators under a chip's I2C device, by name: their sysfs directories.
	std::map<std::string, std::string> rails_of(const std::string &client)
	{
		std::map<std::string, std::string> out;
		// Each entry is a symlink; only those whose target path contains the client's device
		// directory belong to this chip, and links that can't be read are skipped.
		for (const auto &d : user().glob("/sys/class/regulator/regulator.*")) {
			std::string target;
			if (user().readlink(d, &target) || target.find("/" + client + "/") == std::string::npos)
				continue;
			std::string name = user().read_file(d + "/name");
			// The sysfs name ends in a newline, which is dropped so keys match plain names such as
			// ldo1.
			if (!name.empty())
				name.pop_back();
			out[name] = d;
		}
		return out;
	}
	std::string attr(const std::string &client, const std::string &rail, const char *file)
	{
		auto rails = rails_of(client);
		auto it = rails.find(rail);
		// A missing rail yields a message rather than an empty string, so a failed EXPECT_EQ shows
		// which rail and client were absent.
		if (it == rails.end())
			return "(no " + rail + " under " + client + ")";
		return user().read_file(it->second + "/" + file);
	}
	struct device *consumer(const char *name)
	{
		struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
		put_device(dev);
		return dev;
	}
	struct regulator *get(const char *dev, const char *supply)
	{
		// Only successful handles are recorded for TearDown to put; error pointers go back to the
		// caller unrecorded.
		struct regulator *r = regulator_get(consumer(dev), supply);
		if (!IS_ERR(r))
			handles_.push_back(r);
		return r;
	}
	// Messages to the chip that wrote a register (not just set the pointer).
	std::vector<std::vector<uint8_t>> register_writes(uint16_t addr)
	{
		std::vector<std::vector<uint8_t>> out;
		// It keeps acknowledged writes to this address that carry a register byte plus at least
		// one value byte, in bus order.
		for (const auto &m : bus().records())
			if (m.addr == addr && !m.read && m.acked && m.data.size() >= 2)
				out.push_back(m.data);
		return out;
	}

	std::string board_;
	std::unique_ptr<User> user_;
	std::vector<struct regulator *> handles_;
};

TEST_F(Camrail, ProbeLogsTheRevisionsAndOffersEveryOutput)
{
	start();
	EXPECT_TRUE(log_has("s2mpb02 2-0059: S2MPB02 rev 0x21")) << dmesg();
	EXPECT_TRUE(log_has("s2mpb03 2-0056: S2MPB03 rev 0x11")) << dmesg();
	// All 21 S2MPB02 outputs and all 7 S2MPB03 outputs are registered, including those the board
	// does not name.
	EXPECT_EQ(rails_of("2-0059").size(), 21u);
	EXPECT_EQ(rails_of("2-0056").size(), 7u);
	// The flash cell: a child platform device named without an id, on the chip's flash node.
	struct device *cell = consumer("s2mpb02-flash");
	ASSERT_NE(cell, nullptr);
	EXPECT_STREQ(dev_name(cell->parent), "2-0059");
	ASSERT_NE(cell->of_node, nullptr);
	EXPECT_TRUE(of_device_is_compatible(cell->of_node, "samsung,s2mpb02-flash"));
	// Unloading takes the outputs and the cell away.
	ASSERT_EQ(vesk::rmmod("camrail_one"), 0);
	EXPECT_TRUE(rails_of("2-0059").empty());
	EXPECT_EQ(consumer("s2mpb02-flash"), nullptr);
	// The S2MPB03's outputs belong to camrail_two and stay.
	EXPECT_EQ(rails_of("2-0056").size(), 7u);
}

TEST_F(Camrail, TheBoardsVoltagesAreSetAtProbeWithTheOutputsOff)
{
	start();
	// Each row is an output the board describes: chip, I2C client, chip output, regulator name
	// from the board, and the voltage set at probe.
	struct Rail {
		const char *chip, *client, *output, *name;
		uint32_t uV;
	};
	const Rail rails[] = {
		{B02, "2-0059", "ldo1", "cam_r_dovdd_1p8", 1800000},  {B02, "2-0059", "ldo2", "cam_r_vddret_0p8", 800000},
		{B02, "2-0059", "ldo3", "cam_r_vddq_1p1", 1100000},   {B02, "2-0059", "ldo4", "cam_s_dovdd_1p8", 1800000},
		{B02, "2-0059", "ldo5", "cam_s_vddext_1p8", 1800000}, {B02, "2-0059", "ldo6", "cam_r_avdd_2p8", 2800000},
		{B02, "2-0059", "ldo7", "cam_r_avdd2_1p8", 1800000},  {B02, "2-0059", "ldo8", "cam_r_afvdd_2p8", 2800000},
		{B02, "2-0059", "ldo9", "cam_s_avdd_2p8", 2800000},   {B02, "2-0059", "buck1", "cam_r_dvdd_1p05", 1050000},
		{B02, "2-0059", "buck2", "cam_s_dvdd_1p1", 1100000},  {B03, "2-0056", "ldo1", "cam_f_dvdd_1p05", 1050000},
		{B03, "2-0056", "ldo3", "cam_f_dovdd_1p8", 1800000},  {B03, "2-0056", "ldo5", "cam_f_avdd_2p8", 2800000},
		{B03, "2-0056", "ldo6", "cam_f_afvdd_2p8", 2800000},  {B03, "2-0056", "ldo7", "cam_f_vddext_1p8", 1800000},
	};
	for (const Rail &r : rails) {
		SCOPED_TRACE(std::string(r.chip) + " " + r.output);
		vesk::hw::PowerRail *rail = chip(r.chip).output(r.output);
		ASSERT_NE(rail, nullptr);
		// setting_microvolts is the programmed value and is checked while the output is off, so
		// the driver wrote the selector without enabling it.
		EXPECT_EQ(rail->setting_microvolts(), r.uV);
		EXPECT_FALSE(rail->on());
		EXPECT_EQ(attr(r.client, r.name, "microvolts"), std::to_string(r.uV) + "\n");
		EXPECT_EQ(attr(r.client, r.name, "state"), "disabled\n");
		EXPECT_EQ(attr(r.client, r.name, "num_users"), "0\n");
	}
	// Outputs the board does not describe keep the chip's own setting.
	EXPECT_EQ(attr("2-0059", "ldo18", "microvolts"), "600000\n");
}

struct SelectorCase {
	const char *chip, *client, *output;
	uint8_t reg, value;
	const char *microvolts, *state;
};

class CamrailSelector : public Camrail, public ::testing::WithParamInterface<SelectorCase> {};

// S2MPB03 LDOs use a 6-bit selector, so ldo6 0x40 reads as selector 0, 1.8 V, disabled; ldo2 0xbf
// is 63 steps of 12.5 mV over 0.7 V, 1.4875 V, enabled. buck2 0xff is 255 steps of 6.25 mV over
// 0.4 V, 1.99375 V.
TEST_P(CamrailSelector, ReadsBackAsTheLinearRangeGives)
{
	const SelectorCase &c = GetParam();
	// The no-regulators board applies no settings, so the value written before load is what the
	// driver reads back.
	start("no-regulators", {}, [&] { chip(c.chip).regs[c.reg] = c.value; });
	EXPECT_EQ(attr(c.client, c.output, "microvolts"), std::string(c.microvolts) + "\n");
	EXPECT_EQ(attr(c.client, c.output, "state"), std::string(c.state) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
	Outputs, CamrailSelector,
	::testing::Values(SelectorCase{B02, "2-0059", "ldo1", 0x1e, 0x00, "600000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo5", 0x22, 0x7f, "2187500", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo6", 0x23, 0x00, "600000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo10", 0x27, 0x01, "625000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo11", 0x28, 0x81, "625000", "enabled"},
			  SelectorCase{B02, "2-0059", "ldo12", 0x29, 0x10, "1000000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo13", 0x2a, 0x20, "1400000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo14", 0x2b, 0x30, "1800000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo15", 0x2c, 0x48, "2400000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo16", 0x2d, 0xc8, "2400000", "enabled"},
			  SelectorCase{B02, "2-0059", "ldo17", 0x2e, 0x7e, "3750000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo18", 0x2f, 0x7f, "3775000", "disabled"},
			  SelectorCase{B02, "2-0059", "ldo18", 0x2f, 0xff, "3775000", "enabled"},
			  SelectorCase{B02, "2-0059", "buck1", 0x0c, 0x00, "400000", "disabled"},
			  SelectorCase{B02, "2-0059", "buck2", 0x0e, 0xff, "1993750", "disabled"},
			  SelectorCase{B02, "2-0059", "bb1", 0x10, 0xff, "5787500", "disabled"},
			  // Either of a switcher's two enable bits counts as on.
			  SelectorCase{B02, "2-0059", "buck2", 0x0d, 0x40, "400000", "enabled"},
			  SelectorCase{B02, "2-0059", "bb1", 0x0f, 0x80, "2600000", "enabled"},
			  SelectorCase{B03, "2-0056", "ldo1", 0x03, 0x00, "700000", "disabled"},
			  SelectorCase{B03, "2-0056", "ldo2", 0x04, 0xbf, "1487500", "enabled"},
			  SelectorCase{B03, "2-0056", "ldo3", 0x05, 0x3f, "2275000", "disabled"},
			  SelectorCase{B03, "2-0056", "ldo5", 0x07, 0x3f, "3375000", "disabled"},
			  SelectorCase{B03, "2-0056", "ldo6", 0x08, 0x40, "1800000", "disabled"}),
	[](const auto &i) {
		char reg[16];
		// Rows repeat outputs (ldo18, buck2, bb1), so the register and value in hex keep each test
		// name unique.
		std::snprintf(reg, sizeof(reg), "_%02x_%02x", i.param.reg, i.param.value);
		return vesk::test::case_name(std::string(i.param.client) + "_" + i.param.output + reg);
	});

TEST_F(Camrail, EnablingAnLdoSetsItsBitAndKeepsItsSelector)
{
	start("camera-power");
	struct regulator *q = get("11010000.cam-consumer", "vddq");
	ASSERT_FALSE(IS_ERR(q));
	S2mpb &b02 = chip(B02);
	EXPECT_EQ(b02.regs[0x20], 0x28); // 1.1 V, off
	uint64_t t0 = now();
	ASSERT_EQ(regulator_enable(q), 0);
	EXPECT_GE(now() - t0, 180000u); // the LDO's enable time
	// 0xa8 is the 0x28 selector with bit 7 added: enabling sets the enable bit and leaves the
	// voltage field as probe set it.
	EXPECT_EQ(b02.regs[0x20], 0xa8);
	EXPECT_TRUE(b02.output("ldo3")->on());
	EXPECT_EQ(b02.output("ldo3")->microvolts(), 1100000u);
	EXPECT_EQ(regulator_is_enabled(q), 1);
	ASSERT_EQ(regulator_disable(q), 0);
	// Disabling clears only that bit again.
	EXPECT_EQ(b02.regs[0x20], 0x28);
	EXPECT_FALSE(b02.output("ldo3")->on());
}

TEST_F(Camrail, RaisingBuck1WaitsForItsRampWhileOn)
{
	start("camera-power");
	struct regulator *core = get("11010000.cam-consumer", "dvdd");
	ASSERT_FALSE(IS_ERR(core));
	vesk::hw::PowerRail *rail = chip(B02).output("buck1");
	// Registered at its board minimum.
	EXPECT_EQ(regulator_get_voltage(core), 1000000);
	// This times only the raise from 1.0 V to 1.6 V. The first call widens the range without
	// changing the voltage, and the last returns to 1.0 V so every run starts from the same point.
	auto raise = [&] {
		EXPECT_EQ(regulator_set_voltage(core, 1000000, 1600000), 0);
		uint64_t t0 = now();
		EXPECT_EQ(regulator_set_voltage(core, 1600000, 1600000), 0);
		uint64_t took = now() - t0;
		EXPECT_EQ(regulator_set_voltage(core, 1000000, 1000000), 0);
		return took;
	};
	// Off, nothing ramps: the same accesses without the wait.
	uint64_t off = raise();
	// Once the output is enabled, the same raise has to include the ramp delay.
	ASSERT_EQ(regulator_enable(core), 0);
	// The voltage goes back to 1.0 V before a single raise is checked against the rail model.
	ASSERT_EQ(regulator_set_voltage(core, 1000000, 1000000), 0);
	EXPECT_EQ(regulator_set_voltage(core, 1600000, 1600000), 0);
	// 600 mV at 12 mV/us: settled when the call returns.
	EXPECT_TRUE(rail->settled());
	EXPECT_EQ(rail->microvolts(), 1600000u);
	// 0xc0 is 192 steps of 6.25 mV above buck1's 0.4 V floor: 0.4 V + 1.2 V = 1.6 V.
	EXPECT_EQ(chip(B02).regs[0x0c], 0xc0);
	uint64_t on = raise();
	// The ramp is 600 mV at 12 mV per µs, which is 50 µs or 50000 ns, so the enabled raise must
	// take at least that much longer; the upper bound leaves slack but rejects a much slower wait.
	EXPECT_GE(on - off, 50000u) << "on " << on << " ns, off " << off << " ns";
	EXPECT_LE(on - off, 150000u) << "on " << on << " ns, off " << off << " ns";
	ASSERT_EQ(regulator_disable(core), 0);
}

TEST_F(Camrail, WithoutARegulatorsNodeEveryOutputIsRegisteredUntouched)
{
	start("no-regulators");
	auto rails = rails_of("2-0059");
	EXPECT_EQ(rails.size(), 21u);
	for (const char *n : {"ldo1", "ldo18", "buck1", "buck2", "bb1"})
		EXPECT_EQ(rails.count(n), 1u) << n;
	// Without constraints the driver writes no register on this chip, so there is no acknowledged
	// register write to 0x59.
	EXPECT_TRUE(register_writes(0x59).empty());
	// Without constraints, consumers may not switch them: nothing to ask for anyway.
	EXPECT_EQ(attr("2-0059", "ldo1", "num_users"), "0\n");
}

TEST_F(Camrail, ASilentChipIsRefused)
{
	// The no_answer knob silences only the S2MPB02; its probe fails while the S2MPB03 still probes
	// in full.
	start("", {{B02, "no_answer", "1"}});
	EXPECT_TRUE(log_has("s2mpb02 2-0059: error -ENXIO: no answer")) << dmesg();
	EXPECT_TRUE(rails_of("2-0059").empty());
	EXPECT_EQ(consumer("s2mpb02-flash"), nullptr);
	EXPECT_TRUE(log_has("s2mpb03 2-0056: S2MPB03 rev 0x11"));
	EXPECT_EQ(rails_of("2-0056").size(), 7u);
}

TEST_F(Camrail, AnOutputThatFailsToRegisterNamesItself)
{
	start("bad-voltage");
	EXPECT_TRUE(log_has("s2mpb02 2-0059: error -EINVAL: ldo4")) << dmesg();
	// The outputs before it were registered (ldo1 got its voltage) and went with the probe.
	EXPECT_EQ(chip(B02).regs[0x1e], 0x60);
	EXPECT_TRUE(rails_of("2-0059").empty());
	EXPECT_EQ(consumer("s2mpb02-flash"), nullptr);
}

TEST_F(Camrail, TheRevisionIsWhatTheChipSays)
{
	// The knobs give each chip the revision it reports, 0x33 and 0, and the log prints each one as
	// read.
	start("", {{B02, "revision", "0x33"}, {B03, "revision", "0"}});
	EXPECT_TRUE(log_has("s2mpb02 2-0059: S2MPB02 rev 0x33")) << dmesg();
	EXPECT_TRUE(log_has("s2mpb03 2-0056: S2MPB03 rev 0x0")) << dmesg();
}

TEST_F(Camrail, ASharedRailStaysOnUntilItsLastUserLetsGo)
{
	start("camera-power");
	struct regulator *a = get("11010000.cam-consumer", "dovdd");
	struct regulator *b = get("11011000.cam-consumer", "dovdd");
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	vesk::hw::PowerRail *io = chip(B02).output("ldo1");
	ASSERT_EQ(regulator_enable(a), 0);
	ASSERT_EQ(regulator_enable(b), 0);
	// Two enables make the regulator core count two users, yet the rail is switched on only once.
	EXPECT_TRUE(io->on());
	EXPECT_EQ(attr("2-0059", "test_io_1p8", "num_users"), "2\n");
	// Dropping one user leaves the chip's enable set.
	ASSERT_EQ(regulator_disable(a), 0);
	EXPECT_TRUE(io->on());
	EXPECT_EQ(attr("2-0059", "test_io_1p8", "state"), "enabled\n");
	EXPECT_EQ(attr("2-0059", "test_io_1p8", "num_users"), "1\n");
	ASSERT_EQ(regulator_disable(b), 0);
	EXPECT_FALSE(io->on());
	EXPECT_EQ(attr("2-0059", "test_io_1p8", "state"), "disabled\n");
	// One rail switch each way, nothing in between.
	ASSERT_EQ(io->history().size(), 2u);
	EXPECT_TRUE(io->history()[0].on);
	EXPECT_FALSE(io->history()[1].on);
}

TEST_F(Camrail, ConsumersWaitForTheChipsDriver)
{
	// Setup is done by hand instead of start() so that no driver is loaded when the consumer asks
	// for its supply.
	board_ = "camera-power";
	HandsetTest::SetUp();
	boot();
	user_ = std::make_unique<User>();
	// This call bypasses get(): an error pointer needs no put and must not reach handles_.
	EXPECT_EQ(PTR_ERR(regulator_get(consumer("11010000.cam-consumer"), "dovdd")), -EPROBE_DEFER);
	ASSERT_EQ(vesk::modprobe("camrail_one"), 0);
	EXPECT_FALSE(IS_ERR(get("11010000.cam-consumer", "dovdd")));
	// The S2MPB03's output needs its own driver.
	EXPECT_EQ(PTR_ERR(regulator_get(consumer("11010000.cam-consumer"), "avdd")), -EPROBE_DEFER);
}

TEST_F(Camrail, AnAlwaysOnOutputIsSwitchedOnAtProbe)
{
	start("camera-power");
	EXPECT_TRUE(chip(B02).output("bb1")->on());
	// Both of bb1's enable bits, 0xc0, are set, although either one alone would read as enabled.
	EXPECT_EQ(chip(B02).regs[0x0f] & 0xc0, 0xc0);
	EXPECT_EQ(attr("2-0059", "bb1", "state"), "enabled\n");
}

} // namespace
