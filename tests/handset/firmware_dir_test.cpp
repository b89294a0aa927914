// The handset's default firmware directory: generated at build time, used
// unless --firmware names another.
#include <linux/firmware.h>

#include "machine.h"
#include "options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vesk::handset;

constexpr const char *hands = "samsung/s6e3fa7-ketrel0-aod-hands.bin";

struct DirCase {
	std::vector<std::string> args;
	bool finds_hands;
};

TEST(FirmwareDir, DefaultHoldsTheGeneratedFilesAndTheOptionOverridesIt)
{
	// mkdtemp creates an empty directory, so pointing --firmware at it must make the lookup fail.
	char tmpl[] = "/tmp/vesk-fw-empty-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const DirCase cases[] = {
		{{}, true},
		{{"--firmware", tmpl}, false},
		{{"--firmware=" VESK_FIRMWARE_DIR}, true},
	};
	for (const auto &c : cases) {
		Options opts;
		ASSERT_EQ(parse_options(c.args, opts), "");
		// The expected directory follows the argument count. No arguments means the default, two
		// means --firmware with a separate value (the empty directory), and one means the
		// --firmware= form naming the default.
		EXPECT_EQ(opts.firmware_dir, c.args.empty() ? VESK_FIRMWARE_DIR : c.args.size() == 2 ? tmpl : VESK_FIRMWARE_DIR);
		vesk::KernelConfig config;
		config.firmware_dir = opts.firmware_dir;
		// Each Machine is built with that directory, and request_firmware_direct searches it.
		Machine m(config);
		const struct firmware *fw = nullptr;
		int ret = request_firmware_direct(&fw, hands, nullptr);
		EXPECT_EQ(ret, c.finds_hands ? 0 : -ENOENT) << opts.firmware_dir;
		if (fw) {
			// 172800 bytes is 3 × 120 × 120 × 4, the three sprites checked in the next test.
			EXPECT_EQ(fw->size, 172800u);
			release_firmware(fw);
		}
	}
	std::filesystem::remove(tmpl);
}

TEST(FirmwareDir, ClockHandsAreThreeSpritesPivotingAtTheirCentre)
{
	vesk::KernelConfig config;
	config.firmware_dir = VESK_FIRMWARE_DIR;
	Machine m(config);
	const struct firmware *fw = nullptr;
	ASSERT_EQ(request_firmware_direct(&fw, hands, nullptr), 0);
	ASSERT_EQ(fw->size, 3u * 120 * 120 * 4);
	// Sprites are stored one after another in rows of 120 pixels at 4 bytes each, with alpha in
	// the last byte. Sprite 1 at (60, 60) is byte ((120 + 60) × 120 + 60) × 4 + 3 = 86643.
	auto alpha = [&](int sprite, int x, int y) { return fw->data[((sprite * 120 + y) * 120 + x) * 4 + 3]; };
	// Hour, minute, second: each opaque at the pivot and along its length
	// towards twelve, transparent in the corners and past its tip.
	const int lengths[] = {34, 52, 56};
	for (int s = 0; s < 3; s++) {
		EXPECT_EQ(alpha(s, 60, 60), 0xff) << s;
		// The tip row is 60 minus the hand's length, so row 26 for the hour hand; the row just
		// above it is already transparent.
		EXPECT_EQ(alpha(s, 60, 60 - lengths[s]), 0xff) << s;
		EXPECT_EQ(alpha(s, 60, 60 - lengths[s] - 1), 0) << s;
		EXPECT_EQ(alpha(s, 0, 0), 0) << s;
		EXPECT_EQ(alpha(s, 119, 119), 0) << s;
	}
	release_firmware(fw);
}

} // namespace
