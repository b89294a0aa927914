// torchlight: the S2MPB02's LED as a flash class device, seen through sysfs
// and through what the chip's LED driver did.
#include <linux/platform_device.h>

#include "core/sched.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "module/loader.h"
#include "s2mpb/s2mpb.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using vesk::User;
using vesk::hw::S2mpb02;

constexpr uint64_t MS = 1'000'000;
constexpr const char *LED = "/sys/class/leds/white:flash";

class Torchlight : public vesk::test::HandsetTest {
protected:
	std::string board_dtb() const override
	{
		// An empty board_ boots the handset's own tree; any other name picks a variant, so
		// "one-pin" loads FLASH_DTB_DIR "/flash-one-pin.dtb".
		return board_.empty() ? VESK_BOARD_DTB : std::string(FLASH_DTB_DIR "/flash-") + board_ + ".dtb";
	}
	// Left empty so that start() can set board_ before the base fixture's set-up runs.
	void SetUp() override {}
	// Boots the board (the handset's when empty) with the PMIC driver and torchlight.
	void start(const std::string &board = "")
	{
		board_ = board;
		HandsetTest::SetUp();
		boot();
		// The PMIC driver comes first: without it, torchlight's probe finds no regmap and fails
		// with -ENODEV, as ProbeFailures shows.
		ASSERT_EQ(vesk::modprobe("camrail_one"), 0) << dmesg();
		ASSERT_EQ(vesk::modprobe("torchlight"), 0) << dmesg();
		user_ = std::make_unique<User>();
	}
	void TearDown() override
	{
		user_.reset();
		HandsetTest::TearDown();
	}
	S2mpb02 &chip()
	{
		// The cast gives null when the node is missing or is another model, and the helper throws
		// rather than handing back a null reference.
		auto *m = dynamic_cast<S2mpb02 *>(machine().model("pmic@59"));
		if (!m)
			throw std::runtime_error("no S2MPB02 model");
		return *m;
	}
	User &user() { return *user_; }
	std::string read(const std::string &file) { return user().read_file(std::string(LED) + "/" + file); }
	int write(const std::string &file, const std::string &value)
	{
		int ret = user().write_file(std::string(LED) + "/" + file, value);
		// Without this millisecond of simulated time, a brightness write would be read back before
		// the chip saw it.
		machine().run_for(MS); // the LED core applies the torch from its work
		return ret;
	}
	uint8_t reg(uint8_t r) { return chip().regs[r]; }
	// The mode field is the top two bits of LED_MODE; these tests expect 0 when the LED is dark or
	// driven by pins, 2 for a flash and 3 for a register-driven torch.
	unsigned mode() { return reg(S2mpb02::LED_MODE) >> 6; }

	std::string board_;
	std::unique_ptr<User> user_;
};

TEST_F(Torchlight, ProbeOffersTheLedAndSetsUpTheChip)
{
	start();
	EXPECT_EQ(read("max_brightness"), "12\n");
	EXPECT_EQ(read("brightness"), "0\n");
	EXPECT_EQ(read("flash_brightness"), "1250000\n");
	EXPECT_EQ(read("max_flash_brightness"), "1250000\n");
	EXPECT_EQ(read("flash_timeout"), "500000\n");
	EXPECT_EQ(read("max_flash_timeout"), "1000000\n");
	EXPECT_EQ(read("flash_strobe"), "0\n");
	// The attribute must be absent, not merely read as zero.
	EXPECT_FALSE(user().exists(std::string(LED) + "/flash_fault")) << "the driver reads no faults";
	EXPECT_EQ(reg(S2mpb02::LED_MODE) & 0xC8, 0);
	EXPECT_EQ(reg(S2mpb02::LED_CTRL) & 0x0F, 0x4);
	EXPECT_EQ(reg(S2mpb02::LED_TIME) & 0x0F, 0xF);
	EXPECT_EQ(reg(S2mpb02::LED_CFG) & 0x02, 0x02);
	EXPECT_TRUE(chip().led_events().empty());
}

struct FlashCase {
	const char *name;
	// A null write leaves the probe default, as the "defaults" case shows.
	const char *brightness, *timeout; // written; nullptr keeps the setting
	// These are what sysfs reports after the driver clamps and rounds the written value;
	// current_code and time_code are the nibbles the strobe programs.
	const char *brightness_read, *timeout_read;
	unsigned current_code, time_code;
};

class FlashCodes : public Torchlight, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FlashCodes, TheStrobeProgramsTheSettingsAsCodes)
{
	const FlashCase &c = GetParam();
	start();
	if (c.brightness) {
		ASSERT_EQ(write("flash_brightness", c.brightness), 0);
	}
	if (c.timeout) {
		ASSERT_EQ(write("flash_timeout", c.timeout), 0);
	}
	EXPECT_EQ(read("flash_brightness"), std::string(c.brightness_read) + "\n");
	EXPECT_EQ(read("flash_timeout"), std::string(c.timeout_read) + "\n");
	// Storing brightness and timeout only updates the driver's settings; the registers change at
	// the strobe.
	EXPECT_TRUE(chip().led_events().empty()) << "the settings alone light nothing";

	ASSERT_EQ(write("flash_strobe", "1"), 0);
	EXPECT_EQ(reg(S2mpb02::LED_CUR) >> 4, c.current_code);
	EXPECT_EQ(reg(S2mpb02::LED_TIME) >> 4, c.time_code);
	// The strobe rewrites only the upper nibble of LED_TIME.
	EXPECT_EQ(reg(S2mpb02::LED_TIME) & 0x0F, 0xF) << "the low nibble keeps its probe value";
	EXPECT_EQ(mode(), 2u);
	ASSERT_EQ(chip().led_events().size(), 1u);
	EXPECT_TRUE(chip().flash_lit());
	EXPECT_EQ(chip().led_mA(), S2mpb02::flash_mA(c.current_code));
}

// Current steps are 100000 µA from 150000 at code 1, so 1250000 is code 12 and 449999 rounds to
// 450000, code 4. Time steps are 62500 µs with code n meaning (n+1)*62500, so 500000 is code 7.
// Exactly half a step rounds up (93750 to 125000), just under rounds down (93749 to 62500), and
// values outside the range are clamped.
INSTANTIATE_TEST_SUITE_P(
	Torchlight, FlashCodes,
	::testing::Values(FlashCase{"defaults", nullptr, nullptr, "1250000", "500000", 12, 7},
			  FlashCase{"least", "150000", "62500", "150000", "62500", 1, 0},
			  FlashCase{"most", "1250000", "1000000", "1250000", "1000000", 12, 15},
			  FlashCase{"below_range", "1000", "1", "150000", "62500", 1, 0},
			  FlashCase{"above_range", "9000000", "5000000", "1250000", "1000000", 12, 15},
			  FlashCase{"to_nearest_step", "449999", "93750", "450000", "125000", 4, 1},
			  FlashCase{"just_under_half_a_step", "199999", "93749", "150000", "62500", 1, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Torchlight, StrobeReadsRunningUntilTheTimeOut)
{
	start();
	// 250000 µs is four steps of 62500, so time code 3, which the chip turns into flash_ns(3).
	ASSERT_EQ(write("flash_timeout", "250000"), 0);
	ASSERT_EQ(write("flash_strobe", "1"), 0);
	EXPECT_EQ(read("flash_strobe"), "1\n");
	// At 200 ms the flash is still on; by 260 ms it is past its 250 ms time-out.
	machine().run_for(200 * MS);
	EXPECT_EQ(read("flash_strobe"), "1\n");
	EXPECT_TRUE(chip().flash_lit());
	machine().run_for(60 * MS);
	EXPECT_EQ(read("flash_strobe"), "0\n");
	EXPECT_FALSE(chip().flash_lit()) << "the chip ends the flash by its own time-out";
	ASSERT_EQ(chip().led_events().size(), 1u);
	EXPECT_EQ(chip().led_events()[0].duration_ns, S2mpb02::flash_ns(3));
	EXPECT_EQ(mode(), 2u) << "nothing clears the mode until the next operation";
	// Only 0 and 1 are accepted for the strobe.
	EXPECT_EQ(user().write_file(std::string(LED) + "/flash_strobe", "2"), -EINVAL);
}

// The chip lights only as set up at probe: each set-up word spoilt by hand is reported.
TEST_F(Torchlight, TheChipNeedsItsSetUpWordsToLight)
{
	// Each entry changes one set-up register to a wrong value, together with the report the chip
	// model is expected to give when the LED lights.
	const struct {
		uint8_t reg, value;
		const char *report;
	} spoils[] = {
		{0x13, 0x05, "LED lit with 0x13 = 0x05 (wants 0x04 under 0x0f)"},
		{0x15, 0x7e, "LED lit with 0x15 = 0x7e (wants 0x0f under 0x0f)"},
		{0x1b, 0x00, "LED lit with 0x1b = 0x00 (wants 0x02 under 0x02)"},
	};
	start();
	ASSERT_TRUE(machine().checker().empty());
	for (const auto &s : spoils) {
		SCOPED_TRACE(s.report);
		uint8_t keep = reg(s.reg);
		chip().regs[s.reg] = s.value;
		// The torch still lights with a bad set-up word; the model reports the fault through the
		// checker rather than refusing.
		ASSERT_EQ(write("brightness", "3"), 0);
		ASSERT_TRUE(chip().torch_lit());
		auto v = machine().checker().take();
		ASSERT_EQ(v.size(), 1u);
		EXPECT_EQ(v[0].text, s.report);
		ASSERT_EQ(write("brightness", "0"), 0);
		// The register is restored only after the torch is off, so each spoilt word is checked on
		// its own.
		chip().regs[s.reg] = keep;
	}
}

TEST_F(Torchlight, TorchZeroEndsAFlashAtOnce)
{
	start();
	ASSERT_EQ(write("flash_strobe", "1"), 0);
	ASSERT_TRUE(chip().flash_lit());
	// A torch brightness of 0 also ends a running flash, straight away rather than at its
	// time-out.
	ASSERT_EQ(write("brightness", "0"), 0);
	EXPECT_FALSE(chip().flash_lit());
	EXPECT_EQ(mode(), 0u);
	EXPECT_EQ(read("flash_strobe"), "0\n");
	ASSERT_EQ(chip().led_events().size(), 1u);
	// The flash event is cut short, well under its 500 ms default.
	EXPECT_LT(chip().led_events()[0].duration_ns, 5 * MS);
}

TEST_F(Torchlight, TorchThenFlashNeverOverlap)
{
	start();
	ASSERT_EQ(write("brightness", "20"), 0);
	// Values above max_brightness are clamped, not rejected.
	EXPECT_EQ(read("brightness"), "12\n") << "clamped to the maximum";
	EXPECT_EQ(reg(S2mpb02::LED_CUR) & 0x0F, 12);
	EXPECT_EQ(mode(), 3u);
	EXPECT_EQ(chip().led_mA(), S2mpb02::torch_mA(12));
	ASSERT_EQ(write("brightness", "3"), 0);
	EXPECT_EQ(chip().led_mA(), S2mpb02::torch_mA(3));

	ASSERT_EQ(write("flash_strobe", "1"), 0);
	EXPECT_TRUE(chip().flash_lit());
	ASSERT_EQ(write("flash_strobe", "0"), 0);
	EXPECT_EQ(mode(), 0u);
	EXPECT_EQ(read("flash_strobe"), "0\n");
	// Every change passes through off first.
	const auto &ev = chip().led_events();
	// The torch at 12, the torch at 3 and then the flash, because each change ends the previous
	// lit period with an off.
	ASSERT_EQ(ev.size(), 3u);
	EXPECT_FALSE(ev[0].flash);
	EXPECT_FALSE(ev[1].flash);
	EXPECT_TRUE(ev[2].flash);
	EXPECT_GT(ev[1].duration_ns, 0u) << "the torch went dark before the flash";
}

struct PinCase {
	const char *board;
	bool by_pin;
};

class PinModes : public Torchlight, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinModes, BothPinsOrTheRegister)
{
	start(GetParam().board);
	bool by_pin = GetParam().by_pin;
	ASSERT_EQ(write("brightness", "5"), 0);
	// On the "pins" board the mode field stays 0 and the pins light the LED; the other two boards
	// use register modes 3 and 2.
	EXPECT_EQ(mode(), by_pin ? 0u : 3u);
	ASSERT_TRUE(chip().torch_lit());
	EXPECT_EQ(chip().led_events().back().by_pin, by_pin);
	EXPECT_EQ(chip().led_mA(), S2mpb02::torch_mA(5));

	ASSERT_EQ(write("flash_strobe", "1"), 0);
	EXPECT_EQ(mode(), by_pin ? 0u : 2u);
	ASSERT_TRUE(chip().flash_lit());
	EXPECT_EQ(chip().led_events().back().by_pin, by_pin);
	ASSERT_EQ(write("flash_strobe", "0"), 0);
	EXPECT_EQ(chip().led_mA(), 0u) << "both pins low again";
	// One torch event and one flash event.
	EXPECT_EQ(chip().led_events().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Torchlight, PinModes,
			 ::testing::Values(PinCase{"register", false}, PinCase{"one-pin", false},
					   PinCase{"pins", true}),
			 [](const auto &info) {
				 // Test names may not contain '-', so "one-pin" becomes "one_pin".
				 std::string n = info.param.board;
				 std::replace(n.begin(), n.end(), '-', '_');
				 return n;
			 });

struct NameCase {
	const char *board;
	const char *led;
};

class LedNames : public Torchlight, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LedNames, FromTheChildNodeOrTheDefault)
{
	start(GetParam().board);
	std::string dir = std::string("/sys/class/leds/") + GetParam().led;
	EXPECT_EQ(user().read_file(dir + "/max_brightness"), "12\n") << dmesg();
	// Whatever the name, exactly one LED class device is created.
	EXPECT_EQ(user().glob("/sys/class/leds/*").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Torchlight, LedNames,
			 ::testing::Values(NameCase{"", "white:flash"}, NameCase{"register", "white:flash"},
					   NameCase{"label", "s2mpb02:rear"}, NameCase{"red", "red:flash"}),
			 [](const auto &info) {
				 // The handset's own tree has an empty board name, and gtest needs a non-empty
				 // one.
				 return std::string(*info.param.board ? info.param.board : "handset");
			 });

TEST_F(Torchlight, TheTorchIsOffAcrossASystemSleep)
{
	start();
	ASSERT_EQ(write("brightness", "7"), 0);
	ASSERT_TRUE(chip().torch_lit());
	// The watcher outlives this body: the LED goes dark again at teardown.
	auto dark_at = std::make_shared<uint64_t>(0);
	// Only the first time the current reaches 0 is recorded; later dark moments, such as teardown,
	// leave dark_at alone.
	chip().watch_led([dark_at](uint32_t mA) {
		if (!mA && !*dark_at)
			*dark_at = vesk::sched().now();
	});
	uint64_t before = vesk::sched().now();
	ASSERT_EQ(sleep(1000), 0) << dmesg();
	machine().run_for(10 * MS);
	EXPECT_GT(*dark_at, before) << "dark while the system slept";
	ASSERT_EQ(chip().led_events().size(), 2u);
	// The second torch event is the one restored on resume, starting more than 900 ms after the
	// first.
	EXPECT_GT(chip().led_events()[1].start_ns, chip().led_events()[0].start_ns + 900 * MS);
	EXPECT_TRUE(chip().torch_lit()) << "and lit again after";
	EXPECT_EQ(chip().led_mA(), S2mpb02::torch_mA(7));
	EXPECT_EQ(read("brightness"), "7\n");
}

TEST_F(Torchlight, UnbindAndUnloadTurnTheLedOff)
{
	start();
	ASSERT_EQ(write("brightness", "4"), 0);
	ASSERT_TRUE(chip().torch_lit());
	// Unbinding must switch the LED off and remove its class device; rebinding probes it again.
	ASSERT_EQ(user().write_file("/sys/bus/platform/drivers/s2mpb02-flash/unbind", "s2mpb02-flash"), 0);
	EXPECT_EQ(chip().led_mA(), 0u);
	EXPECT_EQ(mode(), 0u);
	EXPECT_FALSE(user().exists(LED));
	ASSERT_EQ(user().write_file("/sys/bus/platform/drivers/s2mpb02-flash/bind", "s2mpb02-flash"), 0);
	ASSERT_EQ(write("flash_strobe", "1"), 0);
	ASSERT_TRUE(chip().flash_lit());
	// Unloading the module with a flash running also switches the LED off.
	ASSERT_EQ(vesk::rmmod("torchlight"), 0);
	EXPECT_EQ(chip().led_mA(), 0u);
	EXPECT_FALSE(user().exists(LED));
}

TEST_F(Torchlight, ARegisterErrorReachesTheCaller)
{
	start();
	ASSERT_EQ(write("brightness", "2"), 0);
	// set_knob returns an empty string on success.
	ASSERT_TRUE(machine().set_knob({"pmic@59", "no_answer", "1"}).empty());
	// The torch goes through the core's work: its error is logged there.
	ASSERT_EQ(write("brightness", "6"), 0);
	EXPECT_EQ(log_matching("Setting an LED's brightness failed (-6)").size(), 1u) << dmesg();
	// A strobe is applied within the write, so its error does reach the caller.
	EXPECT_EQ(user().write_file(std::string(LED) + "/flash_strobe", "1"), -ENXIO);
	EXPECT_EQ(read("flash_strobe"), "0\n") << "a strobe that failed is not running";
}

TEST_F(Torchlight, ProbeFailures)
{
	// No start(), so camrail_one is not loaded and no PMIC driver is bound.
	HandsetTest::SetUp();
	boot();
	// A flash cell with no PMIC above it.
	struct platform_device *pdev = platform_device_register_simple("s2mpb02-flash", -1, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pdev));
	ASSERT_EQ(vesk::modprobe("torchlight"), 0);
	EXPECT_EQ(log_matching("s2mpb02-flash: error -ENODEV: no regmap from the PMIC").size(), 1u) << dmesg();
	// The device is removed and the module unloaded so that the second modprobe probes again.
	platform_device_unregister(pdev);
	ASSERT_EQ(vesk::rmmod("torchlight"), 0);

	// A chip that stops answering after its regulators came up.
	ASSERT_EQ(vesk::modprobe("camrail_one"), 0);
	// The regulators are already up when the chip stops answering, so only torchlight's own probe
	// fails.
	ASSERT_TRUE(machine().set_knob({"pmic@59", "no_answer", "1"}).empty());
	ASSERT_EQ(vesk::modprobe("torchlight"), 0);
	EXPECT_EQ(log_matching("s2mpb02-flash: error -ENXIO: no answer").size(), 1u) << dmesg();
	// A local User is needed because user_ is created only by start().
	User user;
	EXPECT_TRUE(user.glob("/sys/class/leds/*").empty());
}

} // namespace
