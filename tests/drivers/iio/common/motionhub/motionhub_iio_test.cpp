// motionhub's IIO devices as user space sees them: sysfs reads and writes,
// the compass buffer on /dev/iio:deviceN, and what the hub model was told.
#include "motionhub_fixture.h"

#include <linux/kthread.h>

#include <fcntl.h>

#include <cmath>
#include <cstring>

namespace {

using namespace motionhub_test;
using Bytes = std::vector<uint8_t>;

// Prefix of every sysfs path here; dir() adds the device entry and a trailing slash, and
// open_stream() strips both off again.
constexpr const char *DEVICES = "/sys/bus/iio/devices/";

// The data of 0xA1 (type, interval) and of 0xA2 (type).
Bytes enable_data(uint8_t type, uint32_t interval)
{
	// Ten bytes: the type, the interval as four little-endian bytes, then five zeros; for example,
	// type 0 at 250 gives {0, 0xFA, 0, 0, 0, 0, 0, 0, 0, 0}.
	return {type, (uint8_t)interval, (uint8_t)(interval >> 8), (uint8_t)(interval >> 16), (uint8_t)(interval >> 24),
		0, 0, 0, 0, 0};
}
Bytes disable_data(uint8_t type)
{
	// Padded to the enable's ten bytes with only the type set, so off() compares equal to the
	// command the hub model records.
	Bytes b(10, 0);
	b[0] = type;
	return b;
}

// Keeps the low 16 bits of each value, low byte first, so -100 becomes 0x9C 0xFF and negative
// field readings can be written as plain ints.
Bytes le16s(std::initializer_list<int> values)
{
	Bytes b;
	for (int v : values) {
		b.push_back((uint8_t)v);
		b.push_back((uint8_t)(v >> 8));
	}
	return b;
}

class MotionhubIio : public Motionhub {
protected:
	// One user-space context shared by every sysfs read, write, readdir and open in a test.
	vesk::User user;

	// Boots the hub and lets the compass work add its device.
	void boot_hub(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		start(knobs, args);
		run_until_booted(1);
		ASSERT_TRUE(running()) << dmesg();
		// The extra 50 ms lets the compass work queued by the boot add its device before tests
		// look it up by name.
		run_ms(50);
	}
	// The sysfs directory of the device with this name, or "".
	std::string dir(const std::string &name)
	{
		// The name file ends in a newline, so the match appends one; before the device exists the
		// result is "", which read() and write() turn into -ENOENT.
		for (const auto &d : user.readdir(DEVICES))
			if (d.rfind("iio:device", 0) == 0 && user.read_file(DEVICES + d + "/name") == name + "\n")
				return DEVICES + d + "/";
		return "";
	}
	std::vector<std::string> device_names()
	{
		std::vector<std::string> names;
		// Each entry is the directory name plus the name file's text, newline included, which is
		// why expected lists end each name with "\n".
		for (const auto &d : user.readdir(DEVICES))
			if (d.rfind("iio:device", 0) == 0)
				names.push_back(d + " " + user.read_file(DEVICES + d + "/name"));
		return names;
	}
	// Reads a device's file: 0 and the text, or -errno.
	int read(const std::string &dev, const std::string &file, std::string *out)
	{
		std::string d = dir(dev);
		if (d.empty())
			return -ENOENT;
		return user.read_file(d + file, out);
	}
	long value(const std::string &dev, const std::string &file)
	{
		std::string text;
		int err = read(dev, file, &text);
		// A failed read already fails the test; LONG_MIN then makes the caller's comparison fail
		// too, instead of stol throwing on empty text.
		EXPECT_EQ(err, 0) << dev << "/" << file;
		return err ? LONG_MIN : std::stol(text);
	}
	int write(const std::string &dev, const std::string &file, const std::string &text)
	{
		std::string d = dir(dev);
		return d.empty() ? -ENOENT : user.write_file(d + file, text);
	}
	// ktime_get counts nanoseconds, so timing bounds in these tests have whole-millisecond
	// resolution.
	uint64_t now_ms() { return ktime_get() / 1000000; }
	// The enable and disable commands the hub received, in order.
	std::vector<Bcm4775::SspCommand> switches()
	{
		std::vector<Bcm4775::SspCommand> out;
		// Keeps only 0xA1 and 0xA2 from the hub's full command log, in the order received, so
		// tests compare enables and disables alone.
		for (const auto &c : hub->commands())
			if (c.cmd == 0xa1 || c.cmd == 0xa2)
				out.push_back(c);
		return out;
	}
	// The exact record the model logs for an enable with a ten-byte payload; off() builds the
	// matching 0xA2 record.
	static Bcm4775::SspCommand on(uint8_t type, uint32_t interval) { return {0xa1, true, 10, enable_data(type, interval)}; }
	static Bcm4775::SspCommand off(uint8_t type) { return {0xa2, true, 10, disable_data(type)}; }
	// Runs until the hub has received `cmd` (at most ms); the time it took.
	uint64_t run_until_command(const Bcm4775::SspCommand &cmd, uint64_t ms)
	{
		uint64_t t0 = now_ms();
		auto seen = [&] {
			auto s = switches();
			return std::find(s.begin(), s.end(), cmd) != s.end();
		};
		// Steps of 10 ms, so the returned time can overshoot the command by up to 10 ms, hence
		// bounds such as 6010; if it never comes, the result is at least ms.
		while (!seen() && now_ms() - t0 < ms)
			run_ms(10);
		return now_ms() - t0;
	}
	// Three commands that time out: the thread reboots the hub.
	void make_the_hub_stop_answering()
	{
		set("hub", "ssp_stops_answering", "1");
		std::string out;
		// Each read of the proximity sensor with the hub silent ends in -ETIMEDOUT; answering is
		// turned back on afterwards so the reboot can finish.
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(read("bcm4775-prox", "in_proximity0_raw", &out), -ETIMEDOUT);
		set("hub", "ssp_stops_answering", "0");
	}
	// Turns the compass buffer on or off with its two scan elements.
	int stream(bool on)
	{
		// The length and both scan elements must be set before the buffer is enabled; switching
		// off writes only enable and leaves the elements as chosen.
		if (on) {
			EXPECT_EQ(write("bcm4775-compass", "buffer/length", "64"), 0);
			EXPECT_EQ(write("bcm4775-compass", "scan_elements/in_rot_from_north_magnetic_tilt_comp_en", "1"), 0);
			EXPECT_EQ(write("bcm4775-compass", "scan_elements/in_timestamp_en", "1"), 0);
		}
		return write("bcm4775-compass", "buffer/enable", on ? "1" : "0");
	}
	struct Scan {
		int32_t heading;
		int64_t ts;
	};
	std::vector<Scan> scans(int fd)
	{
		std::vector<Scan> out;
		// Room for 64 scans of 16 bytes, the buffer length stream(true) sets.
		uint8_t buf[16 * 64];
		// Non-blocking: with nothing buffered, n is negative and the loop below adds no scan.
		ssize_t n = user.read(fd, buf, sizeof(buf));
		// A scan is 16 bytes: the s32 heading at 0, four padding bytes, then the s64 timestamp at
		// 8, aligned to its size as IIO lays it out; a partial tail is skipped.
		for (ssize_t off = 0; off + 16 <= n; off += 16) {
			Scan s;
			std::memcpy(&s.heading, buf + off, 4);
			std::memcpy(&s.ts, buf + off + 8, 8);
			out.push_back(s);
		}
		return out;
	}
	int open_stream()
	{
		std::string d = dir("bcm4775-compass");
		// Turns "/sys/bus/iio/devices/iio:deviceN/" into "/dev/iio:deviceN" by cutting the prefix
		// and the trailing slash.
		return user.open("/dev/" + d.substr(std::strlen(DEVICES), d.size() - std::strlen(DEVICES) - 1),
				 O_RDONLY | O_NONBLOCK);
	}
};

// Reads

TEST_F(MotionhubIio, ReadsBeforeTheFirstBootFailWithEAgain)
{
	// With the ROM silent the hub never boots, so the driver has nothing to read from.
	start({{"hub", "rom_silent", "1"}});
	run_ms(100);
	std::string out;
	EXPECT_EQ(read("bcm4775-light", "in_illuminance_input", &out), -EAGAIN);
	// Long enough for the driver to give up booting; reads still fail with -EAGAIN after that.
	run_ms(6000);
	ASSERT_EQ(gave_up(), 1u);
	EXPECT_EQ(read("bcm4775-accel", "in_accel_x_raw", &out), -EAGAIN);
	EXPECT_EQ(dir("bcm4775-compass"), "") << "no compass before a boot has offered one";
}

TEST_F(MotionhubIio, ASensorTheHubDoesNotOfferIsNoDevice)
{
	boot_hub({{"hub", "sensors", "0x211"}});
	std::string out;
	EXPECT_EQ(read("bcm4775-prox", "in_proximity0_raw", &out), -ENODEV);
	EXPECT_TRUE(switches().empty());
}

TEST_F(MotionhubIio, TheFirstReadSwitchesTheSensorOnAndWaitsForAFreshSampleTheNextReturnsAtOnce)
{
	boot_hub();
	uint64_t t0 = now_ms();
	// Type 0 is switched on by this read (see the switches() check below), and 4096 counts is 1 g
	// on a flat handset.
	EXPECT_EQ(value("bcm4775-accel", "in_accel_z_raw"), 4096); // flat: 1 g
	uint64_t first = now_ms() - t0;
	// The model's first sample comes one 100 ms interval after the enable; the upper bound leaves
	// room for the command itself.
	EXPECT_GE(first, 100u) << "the hub's first sample comes at least one interval after 0xA1";
	EXPECT_LT(first, 210u);
	EXPECT_EQ(switches(), std::vector<Bcm4775::SspCommand>{on(0, 100)});
	t0 = now_ms();
	EXPECT_EQ(value("bcm4775-accel", "in_accel_x_raw"), 0);
	// The sample from the first read is still fresh, so the second channel is served without
	// waiting and without a second 0xA1.
	EXPECT_EQ(now_ms() - t0, 0u);
	EXPECT_EQ(switches().size(), 1u);
}

TEST_F(MotionhubIio, ASilentSensorReadsEAgainAfterHalfASecond)
{
	boot_hub({{"hub", "sensor_silent", "9"}});
	uint64_t t0 = now_ms();
	std::string out;
	EXPECT_EQ(read("bcm4775-light", "in_illuminance_input", &out), -EAGAIN);
	// The read waits 500 ms for a sample before -EAGAIN; 20 ms of slack covers the wake-up.
	EXPECT_GE(now_ms() - t0, 500u);
	EXPECT_LT(now_ms() - t0, 520u);
}

TEST_F(MotionhubIio, ASensorReadOnceIsSwitchedOffFiveToSixSecondsLater)
{
	boot_hub();
	value("bcm4775-prox", "in_proximity0_raw");
	// The idle check runs once a second and switches off what has been unused for 5 s, so the
	// disable lands between 5 and 6 s, plus 10 ms of polling slack.
	uint64_t took = run_until_command(off(7), 8000);
	EXPECT_GE(took, 5000u);
	EXPECT_LE(took, 6010u);
	EXPECT_EQ(switches(), (std::vector<Bcm4775::SspCommand>{on(7, 200), off(7)}));
	EXPECT_TRUE(hub->enabled_sensors().empty());
	// Off for good: the idle work stops looking.
	run_ms(3000);
	// Still two: nothing is sent for a sensor already off.
	EXPECT_EQ(switches().size(), 2u);
}

TEST_F(MotionhubIio, TheIdleCheckKeepsTheRhythmOfOneSecondThatTheFirstReadStarted)
{
	boot_hub();
	uint64_t t0 = now_ms();
	// This read starts the one-second idle rhythm; it ends about 0.1 to 0.2 s after t0.
	value("bcm4775-accel", "in_accel_x_raw");
	while (now_ms() - t0 < 2300)
		run_ms(10);
	// The check already queued keeps its time: it looks at 3, 4, ... 8 s, and
	// the light, read at 2.3 s, is idle for more than 5 s only at 8 s.
	uint64_t t1 = now_ms();
	value("bcm4775-light", "in_illuminance_input");
	// Stops at 2.3 + 5.45 = 7.75 s: after the 6 s check switched the accelerometer off (idle about
	// 5.8 s), before the 8 s check reaches the light.
	while (now_ms() - t1 < 5450)
		run_ms(10);
	EXPECT_EQ(switches(), (std::vector<Bcm4775::SspCommand>{on(0, 100), on(9, 200), off(0)}));
	EXPECT_EQ(hub->enabled_sensors(), (std::map<uint8_t, uint32_t>{{9, 200}}));
	run_until_command(off(9), 1000);
	// The light goes off at the 8 s check, 8 - 2.3 = 5.7 s after t1, within the 10 ms steps and
	// the read's own wait.
	EXPECT_GE(now_ms() - t1, 5690u);
	EXPECT_LE(now_ms() - t1, 5810u);
	EXPECT_TRUE(hub->enabled_sensors().empty());
}

TEST_F(MotionhubIio, WithoutItsInterruptTheThreadPollsEvery10MsWhileASensorIsOn)
{
	power_up();
	// Taking the host request line first leaves the driver without its interrupt, so its thread
	// must poll.
	int irq = hog_host_req_irq();
	ASSERT_GT(irq, 0);
	ASSERT_EQ(vesk::modprobe("motionhub"), 0);
	run_until_booted(1);
	value("bcm4775-prox", "in_proximity0_raw");
	run_ms(100);
	uint64_t before = hub->ssi_polls();
	run_ms(1000);
	// A pass every 10 ms, and a second read after each of the five samples.
	EXPECT_NEAR((double)(hub->ssi_polls() - before), 105.0, 5.0);
	run_ms(6000);
	before = hub->ssi_polls();
	run_ms(1000);
	// After 6 s the proximity sensor is idle and off, and the thread falls back to one pass every
	// 200 ms.
	EXPECT_NEAR((double)(hub->ssi_polls() - before), 5.0, 1.0) << "off again: every 200 ms";
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	// Released only after rmmod, so the driver never gets the line.
	free_irq(irq, this);
}

TEST_F(MotionhubIio, AReadKicksThePollingThreadSoTheFirstSampleIsTakenAtOnce)
{
	power_up();
	int irq = hog_host_req_irq();
	ASSERT_GT(irq, 0);
	ASSERT_EQ(vesk::modprobe("motionhub"), 0);
	run_until_booted(1);
	ASSERT_EQ(write("bcm4775-accel", "in_accel_sampling_frequency", "200"), 0);
	// Right after a poll the thread sleeps 200 ms; the sample comes within 10 ms of the enable.
	uint64_t polls = hub->ssi_polls();
	// Waits, up to 300 ms, for a poll to happen, so the read below starts at the beginning of the
	// thread's 200 ms sleep.
	for (int i = 0; i < 300 && hub->ssi_polls() == polls; i++)
		run_ms(1);
	uint64_t t0 = ktime_get();
	value("bcm4775-accel", "in_accel_x_raw");
	// If the enable did not wake the thread, the sample would wait for the rest of that 200 ms
	// sleep.
	EXPECT_LT(ktime_get() - t0, 30000000u) << "the thread was not woken to read";
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	free_irq(irq, this);
}

// Sampling frequency

struct FreqCase {
	const char *what;
	const char *text;
	// The write's return value, 0 or a negative errno.
	int ret;
	uint32_t interval;   // sent with the next 0xA1
	const char *reads;   // in_accel_sampling_frequency afterwards
};

class MotionhubFreq : public MotionhubIio, public ::testing::WithParamInterface<FreqCase> {};

TEST_P(MotionhubFreq, SetsTheIntervalOfTheNextEnable)
{
	const FreqCase &c = GetParam();
	boot_hub();
	// The accelerometer is off here, so the write can only store the interval.
	EXPECT_EQ(write("bcm4775-accel", "in_accel_sampling_frequency", c.text), c.ret);
	std::string out;
	ASSERT_EQ(read("bcm4775-accel", "in_accel_sampling_frequency", &out), 0);
	EXPECT_EQ(out, c.reads);
	EXPECT_TRUE(switches().empty()) << "a sensor that is off is not switched on by it";
	// At 1 Hz no sample arrives within the 500 ms wait; only the enable the read sends is checked.
	read("bcm4775-accel", "in_accel_y_raw", &out); // at 1 Hz no sample within the wait
	EXPECT_EQ(switches(), std::vector<Bcm4775::SspCommand>{on(0, c.interval)});
}

// The interval is 1000 / Hz, truncated: 3 gives 333, 200 gives 5, and 7.9 is taken as 7, giving
// 142; a rejected 0 or 201 leaves 10 Hz and 100 ms.
INSTANTIATE_TEST_SUITE_P(Table, MotionhubFreq,
			 ::testing::Values(FreqCase{"three", "3", 0, 333, "3\n"}, FreqCase{"one", "1", 0, 1000, "1\n"},
					   FreqCase{"most", "200", 0, 5, "200\n"},
					   FreqCase{"fraction_ignored", "7.9", 0, 142, "7\n"},
					   FreqCase{"zero", "0", -EINVAL, 100, "10\n"},
					   FreqCase{"too_many", "201", -EINVAL, 100, "10\n"}),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(MotionhubIio, AFrequencyChangedWhileOnIsSentAtOnceAndWaitsForANewSample)
{
	boot_hub();
	value("bcm4775-accel", "in_accel_x_raw");
	ASSERT_EQ(write("bcm4775-accel", "in_accel_sampling_frequency", "4"), 0);
	// The sensor is on, so the new 250 ms interval goes out at once as a second 0xA1.
	EXPECT_EQ(switches(), (std::vector<Bcm4775::SspCommand>{on(0, 100), on(0, 250)}));
	uint64_t t0 = now_ms();
	value("bcm4775-accel", "in_accel_x_raw");
	// The last sample came under the old interval; the read waits about one new interval for a
	// fresh one.
	EXPECT_GE(now_ms() - t0, 200u) << "the sample from before the change is not fresh";
}

// Values

TEST_F(MotionhubIio, ScalesArePrintedAsTheKernelPrintsThem)
{
	boot_hub();
	std::string out;
	ASSERT_EQ(read("bcm4775-accel", "in_accel_scale", &out), 0);
	// Nine decimals here and six for the compass, as IIO prints nano and micro values.
	EXPECT_EQ(out, "0.002394202\n");
	ASSERT_EQ(read("bcm4775-compass", "in_rot_scale", &out), 0);
	EXPECT_EQ(out, "0.001000\n");
	EXPECT_TRUE(switches().empty()) << "scales need no sample";
}

TEST_F(MotionhubIio, TheProximityFlagIsOneOnlyForAFirstByteOfExactlyOne)
{
	boot_hub();
	// 2, 0xFF and 0x81 all have bit 0 set or the top bit set, so a masked test of the first byte
	// would pass them; only a byte equal to 1 gives 1.
	for (auto [first, flag] : {std::pair{1, 1L}, {0, 0L}, {2, 0L}, {0xff, 0L}, {0x81, 0L}}) {
		hub->set_sample(7, {(uint8_t)first, 0x34, 0x12, 0, 0, 0, 0});
		// Longer than the 200 ms interval, so the new sample has arrived before the read.
		run_ms(250);
		EXPECT_EQ(value("bcm4775-prox", "in_proximity0_raw"), flag) << first;
		// The ADC value is bytes 1 and 2, little-endian: 0x34 0x12 reads as 0x1234.
		EXPECT_EQ(value("bcm4775-prox", "in_proximity1_adc_raw"), 0x1234);
	}
}

TEST_F(MotionhubIio, LightChannelsComeFromTheirPlacesInTheSample)
{
	boot_hub();
	// Bytes 0 to 3 hold lux (0x2710 = 10000) and bytes 4 to 7 the colour temperature (0x0DAC =
	// 3500), both little-endian.
	Bytes s = {0x10, 0x27, 0x00, 0x00, 0xac, 0x0d, 0x00, 0x00}; // 10000 lux, 3500 K
	Bytes rgbc = le16s({1200, 2300, 3400, 65535});
	s.insert(s.end(), rgbc.begin(), rgbc.end());
	// Filled with 0xEE up to 21 bytes, so a channel read from the wrong place would not read as
	// zero.
	s.resize(21, 0xee);
	hub->set_sample(9, s);
	EXPECT_EQ(value("bcm4775-light", "in_illuminance_input"), 10000);
	EXPECT_EQ(value("bcm4775-light", "in_cct_input"), 3500);
	EXPECT_EQ(value("bcm4775-light", "in_intensity_red_raw"), 1200);
	EXPECT_EQ(value("bcm4775-light", "in_intensity_green_raw"), 2300);
	EXPECT_EQ(value("bcm4775-light", "in_intensity_blue_raw"), 3400);
	EXPECT_EQ(value("bcm4775-light", "in_intensity_clear_raw"), 65535);
}

TEST_F(MotionhubIio, TheModelsLightAndDistanceReachUserSpace)
{
	boot_hub({{"hub", "lux", "812"}, {"hub", "cct_k", "5000"}, {"hub", "prox_mm", "12"}});
	EXPECT_EQ(value("bcm4775-light", "in_illuminance_input"), 812);
	EXPECT_EQ(value("bcm4775-light", "in_cct_input"), 5000);
	EXPECT_EQ(value("bcm4775-prox", "in_proximity0_raw"), 1);
	set("hub", "prox_mm", "80");
	// Long enough for a new 200 ms proximity sample with the new distance.
	run_ms(250);
	EXPECT_EQ(value("bcm4775-prox", "in_proximity0_raw"), 0);
}

// Heading

struct HeadingCase {
	Bytes accel, compass;
	long heading;
};

TEST_F(MotionhubIio, TheWorkedHeadingsOfAFlatHandset)
{
	boot_hub();
	// Gravity is on +z and headings are in millidegrees: field on +y gives 0, +x gives 270000, -x
	// gives 90000, -y gives 180000, and +x+y gives 315000.
	const HeadingCase cases[] = {
		{le16s({0, 0, 1000}), le16s({0, 100, 0, 0}), 0},
		{le16s({0, 0, 1000}), le16s({100, 0, 0, 0}), 270000},
		{le16s({0, 0, 1000}), le16s({-100, 0, 0, 0}), 90000},
		{le16s({0, 0, 1000}), le16s({0, -100, 0, 0}), 180000},
		{le16s({0, 0, 1000}), le16s({100, 100, 0, 0}), 315000},
	};
	for (const auto &c : cases) {
		hub->set_sample(0, c.accel);
		hub->set_sample(4, c.compass);
		// 150 ms lets both 100 ms sensors deliver new samples before the read.
		run_ms(150);
		EXPECT_EQ(value("bcm4775-compass", "in_rot_from_north_magnetic_tilt_comp_raw"), c.heading);
	}
	// Parallel vectors, then no gravity at all: the heading stays.
	for (const auto &c : {HeadingCase{le16s({0, 0, 1000}), le16s({0, 0, -300, 0}), 315000},
			      HeadingCase{le16s({0, 0, 0}), le16s({0, 100, 0, 0}), 315000},
			      HeadingCase{le16s({10, 20, 30}), le16s({-20, -40, -60, 0}), 315000}}) {
		// Field along gravity, zero gravity, and field against gravity leave no usable horizontal
		// direction; each leaves the last heading, 315000.
		hub->set_sample(0, c.accel);
		hub->set_sample(4, c.compass);
		run_ms(150);
		EXPECT_EQ(value("bcm4775-compass", "in_rot_from_north_magnetic_tilt_comp_raw"), c.heading);
	}
}

struct PoseCase {
	const char *what;
	double heading, pitch, roll;
};

class MotionhubPose : public MotionhubIio, public ::testing::WithParamInterface<PoseCase> {};

TEST_P(MotionhubPose, TheTiltCompensatedHeadingIsTheHandsetsWithinADegree)
{
	const PoseCase &c = GetParam();
	boot_hub({{"hub", "heading_deg", std::to_string(c.heading)},
		  {"hub", "pitch_deg", std::to_string(c.pitch)},
		  {"hub", "roll_deg", std::to_string(c.roll)}});
	long h = value("bcm4775-compass", "in_rot_from_north_magnetic_tilt_comp_raw");
	// remainder brings the error into [-180, 180], so 359.5 degrees against 0 counts as -0.5 and
	// not 359.5.
	double err = std::remainder(h / 1000.0 - c.heading, 360.0);
	EXPECT_LE(std::fabs(err), 1.0) << h;
}

INSTANTIATE_TEST_SUITE_P(Poses, MotionhubPose,
			 ::testing::Values(PoseCase{"flat_north", 0, 0, 0}, PoseCase{"flat_east", 90, 0, 0},
					   PoseCase{"lifted", 45, 30, 0}, PoseCase{"rolled", 200, -20, 35},
					   PoseCase{"steep", 300, 60, -10}, PoseCase{"on_its_side", 123, 10, 80},
					   PoseCase{"upside_down", 250, 0, 180}),
			 [](const auto &info) { return std::string(info.param.what); });

// The compass device

TEST_F(MotionhubIio, TheCompassIsAddedAfterTheFirstBootThatOffersItAndNeverAgain)
{
	boot_hub();
	// Devices are numbered in the order they appear; the compass, added by work after the boot,
	// comes last.
	EXPECT_EQ(device_names(), (std::vector<std::string>{"iio:device0 bcm4775-accel\n", "iio:device1 bcm4775-light\n",
							    "iio:device2 bcm4775-prox\n",
							    "iio:device3 bcm4775-compass\n"}));
	// Three commands without answers reboot the hub.
	make_the_hub_stop_answering();
	run_until_booted(2);
	EXPECT_TRUE(log_has("motionhub spi3.0: hub stopped answering, rebooting it"));
	// A second power-up shows the hub was really rebooted.
	EXPECT_EQ(hub->power_ups(), 2u);
	run_ms(100);
	// Still four after the second boot: the compass is not added twice.
	EXPECT_EQ(device_names().size(), 4u);
	EXPECT_TRUE(log_matching("no compass").empty());
}

TEST_F(MotionhubIio, WithoutTheMagneticSensorThereIsNoCompass)
{
	boot_hub({{"hub", "sensors", "0x281"}});
	run_ms(500);
	// With this sensors setting the boot offers no compass, so only three devices appear.
	EXPECT_EQ(device_names().size(), 3u);
	EXPECT_EQ(dir("bcm4775-compass"), "");
}

TEST_F(MotionhubIio, TheCompassTriggerIsNamedAfterTheDeviceAndIsItsCurrentTrigger)
{
	boot_hub();
	std::string out;
	ASSERT_EQ(read("bcm4775-compass", "trigger/current_trigger", &out), 0);
	// The trigger's name is the device name with "-dev" and the device number, 3 here.
	EXPECT_EQ(out, "bcm4775-compass-dev3\n");
	EXPECT_EQ(user.read_file("/sys/bus/iio/devices/trigger0/name"), "bcm4775-compass-dev3\n");
	ASSERT_EQ(read("bcm4775-compass", "scan_elements/in_rot_from_north_magnetic_tilt_comp_type", &out), 0);
	// Little-endian signed, 32 bits in 32, no shift, matching the four bytes scans() copies.
	EXPECT_EQ(out, "le:s32/32>>0\n");
}

TEST_F(MotionhubIio, TheBufferStreamsTheHeadingAfterEveryCompassSample)
{
	boot_hub({{"hub", "heading_deg", "30"}});
	ASSERT_EQ(stream(true), 0);
	// Streaming switches on both the accelerometer and the compass at 100 ms.
	EXPECT_EQ(switches(), (std::vector<Bcm4775::SspCommand>{on(0, 100), on(4, 100)}));
	int fd = open_stream();
	ASSERT_GE(fd, 0);
	run_ms(1050);
	std::vector<Scan> got = scans(fd);
	// 1050 ms at one compass sample per 100 ms gives 9 or 10 scans.
	ASSERT_GE(got.size(), 9u);
	ASSERT_LE(got.size(), 10u);
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_NEAR(got[i].heading, 30000, 1000);
		if (i) {
			EXPECT_NEAR((double)(got[i].ts - got[i - 1].ts), 100e6, 2e6);
		}
	}
	// Streaming keeps both sensors on past the idle time.
	run_ms(7000);
	EXPECT_EQ(switches().size(), 2u);
	// By now the 64-scan buffer is full, or one short of it.
	EXPECT_GE(scans(fd).size(), 64u - 1);
	user.close(fd);
	// Off: both go by the idle rule.
	ASSERT_EQ(stream(false), 0);
	// With the stream off, both sensors fall under the idle rule; the accelerometer's disable
	// comes first.
	uint64_t took = run_until_command(off(4), 8000);
	EXPECT_GE(took, 5000u);
	EXPECT_LE(took, 6010u);
	EXPECT_EQ(switches(), (std::vector<Bcm4775::SspCommand>{on(0, 100), on(4, 100), off(0), off(4)}));
}

struct BootStreamCase {
	const char *what;
	const char *ignored;    // SSP command the rebooted hub ignores
	const char *message;    // logged by the boot's restore, or ""
	// Whether scans reach the open buffer after the reboot.
	bool streams;
};

class MotionhubBootStream : public MotionhubIio, public ::testing::WithParamInterface<BootStreamCase> {};

TEST_P(MotionhubBootStream, ABufferEnabledWhileTheHubIsDownStartsWithTheNextBoot)
{
	const BootStreamCase &c = GetParam();
	boot_hub();
	make_the_hub_stop_answering();
	set("hub", "rom_silent", "1");
	// Up to 8 s for the driver to give up rebooting the silent hub.
	for (int i = 0; i < 800 && !gave_up(); i++)
		run_ms(10);
	ASSERT_EQ(gave_up(), 1u);
	// The enable is taken while the hub is down; the next boot's restore acts on it.
	ASSERT_EQ(stream(true), 0) << "accepted while the hub is down";
	size_t before = switches().size();
	int fd = open_stream();
	ASSERT_GE(fd, 0);
	set("hub", "rom_silent", "0");
	set("hub", "ssp_ignores_cmd", c.ignored);
	ASSERT_EQ(sleep(100), 0);
	run_until_booted(2);
	run_ms(1500);
	// A single "compass did not start" line, and only when a message is expected.
	EXPECT_EQ(log_matching("compass did not start").size(), *c.message ? 1u : 0u);
	if (*c.message) {
		EXPECT_TRUE(log_has(c.message)) << dmesg();
	}
	std::vector<Scan> got = scans(fd);
	EXPECT_EQ(!got.empty(), c.streams) << got.size();
	if (c.streams) {
		auto s = switches();
		// The rebooted hub's restore switches on the accelerometer, then the compass.
		EXPECT_EQ(std::vector<Bcm4775::SspCommand>(s.begin() + (long)before, s.end()),
			  (std::vector<Bcm4775::SspCommand>{on(0, 100), on(4, 100)}));
	}
	user.close(fd);
}

// Ignoring 0xA1 makes the compass's enable time out, logged as -110, -ETIMEDOUT on Linux.
INSTANTIATE_TEST_SUITE_P(Table, MotionhubBootStream,
			 ::testing::Values(BootStreamCase{"starts", "0", "", true},
					   BootStreamCase{"enable_ignored", "0xa1",
							  "motionhub spi3.0: compass did not start: -110", false}),
			 [](const auto &info) { return std::string(info.param.what); });

// Reboots and remove

TEST_F(MotionhubIio, ARebootSwitchesOnAgainWhatWasOnWithItsInterval)
{
	boot_hub();
	// 5 Hz is a 200 ms interval, which the restore must send again.
	ASSERT_EQ(write("bcm4775-accel", "in_accel_sampling_frequency", "5"), 0);
	value("bcm4775-accel", "in_accel_x_raw");
	value("bcm4775-light", "in_illuminance_input");
	make_the_hub_stop_answering();
	size_t before = hub->commands().size();
	run_until_booted(2);
	run_ms(100);
	// Everything the hub received from the reboot on, initialisation table included.
	std::vector<Bcm4775::SspCommand> after(hub->commands().begin() + (long)before, hub->commands().end());
	std::vector<Bcm4775::SspCommand> restored;
	for (const auto &c : after)
		if (c.cmd == 0xa1)
			restored.push_back(c);
	// Each sensor that was on is switched on again with its own interval: the accelerometer at 200
	// and the light at its 200.
	EXPECT_EQ(restored, (std::vector<Bcm4775::SspCommand>{on(0, 200), on(9, 200)}));
	EXPECT_EQ(after.back().cmd, 0xa1) << "after the initialisation table";
	EXPECT_EQ(value("bcm4775-light", "in_illuminance_input"), 250);
}

// The idle time-out falls while the hub stops answering: the disable fails,
// the sensor stays on, and the reboot's restore switches it on again. The
// idle check must look at it again, or it streams for good.
TEST_F(MotionhubIio, ASensorRestoredByARebootDuringItsIdleTimeOutIsStillSwitchedOff)
{
	boot_hub();
	uint64_t t0 = now_ms();
	value("bcm4775-prox", "in_proximity0_raw");
	// Still within the 5 s idle time; the 6 s check is the first to find the sensor idle.
	while (now_ms() - t0 < 5500)
		run_ms(10);
	set("hub", "ssp_stops_answering", "1");
	// The idle check's disable is the first command to time out ...
	while (now_ms() - t0 < 8000)
		run_ms(10);
	// The model still has the sensor on, because the idle check's disable never got through.
	ASSERT_EQ(hub->enabled_sensors(), (std::map<uint8_t, uint32_t>{{7, 200}}));
	// ... and two reads of a sensor that never comes on are the others.
	std::string out;
	// These two timeouts and the disable make three in a row, which reboots the hub.
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(read("bcm4775-light", "in_illuminance_input", &out), -ETIMEDOUT);
	set("hub", "ssp_stops_answering", "0");
	size_t before = switches().size();
	run_until_booted(2);
	ASSERT_EQ(boots(), 2u);
	EXPECT_TRUE(log_has("motionhub spi3.0: hub stopped answering, rebooting it")) << dmesg();
	// After the reboot, the restore switches the sensor on again and the idle check still switches
	// it off.
	run_until_command(off(7), 2000);
	auto s = switches();
	EXPECT_EQ(std::vector<Bcm4775::SspCommand>(s.begin() + (long)before, s.end()),
		  (std::vector<Bcm4775::SspCommand>{on(7, 200), off(7)}));
	EXPECT_TRUE(hub->enabled_sensors().empty());
}

TEST_F(MotionhubIio, AHubRebootedAfterAResumeSwitchesOnAgainWhatWasOn)
{
	// The controller stalls after the resume: the resume command fails and
	// the hub is rebooted.
	boot_hub({{"spi", "stalls_after_resume_ms", "500"}});
	ASSERT_EQ(write("bcm4775-accel", "in_accel_sampling_frequency", "5"), 0);
	value("bcm4775-accel", "in_accel_x_raw");
	size_t before = hub->commands().size();
	ASSERT_EQ(sleep(100), 0);
	run_until_booted(2);
	run_ms(100);
	ASSERT_EQ(hub->power_ups(), 2u) << dmesg();
	std::vector<Bcm4775::SspCommand> restored;
	for (auto c = hub->commands().begin() + (long)before; c != hub->commands().end(); ++c)
		if (c->cmd == 0xa1)
			restored.push_back(*c);
	// Only the accelerometer was on, and it comes back with its 200 ms interval.
	EXPECT_EQ(restored, std::vector<Bcm4775::SspCommand>{on(0, 200)});
	EXPECT_EQ(hub->enabled_sensors(), (std::map<uint8_t, uint32_t>{{0, 200}}));
}

TEST_F(MotionhubIio, ASampleFromBeforeARebootIsNeverServedAsFresh)
{
	boot_hub();
	// The stream keeps the accelerometer in use through the reboot.
	ASSERT_EQ(stream(true), 0);
	// The stream keeps sampling the accelerometer, so this read returns at once.
	EXPECT_EQ(value("bcm4775-accel", "in_accel_z_raw"), 4096);
	set("hub", "pitch_deg", "90");
	make_the_hub_stop_answering();
	// The rebooted hub does not take the restore's 0xA1: no new samples.
	set("hub", "ssp_ignores_cmd", "0xa1");
	run_until_booted(2);
	run_ms(1100);
	uint64_t t0 = now_ms();
	std::string out;
	// The only sample the driver holds predates the reboot; the read waits the full 500 ms and
	// fails rather than return it.
	EXPECT_EQ(read("bcm4775-accel", "in_accel_z_raw", &out), -EAGAIN) << out;
	EXPECT_GE(now_ms() - t0, 500u);
	// Switched on again, it gives new samples.
	set("hub", "ssp_ignores_cmd", "0");
	// A frequency write while the sensor is on sends 0xA1 at once, switching it on again.
	ASSERT_EQ(write("bcm4775-accel", "in_accel_sampling_frequency", "10"), 0);
	EXPECT_EQ(value("bcm4775-accel", "in_accel_z_raw"), 0) << "upright now";
}

int read_light(void *arg)
{
	// result gets the return of the read: 0 or -errno.
	auto *result = static_cast<int *>(arg);
	vesk::User u;
	std::string out;
	// Its own User, since it runs in a kernel thread apart from the test's context.
	for (const auto &d : u.readdir(DEVICES))
		if (u.read_file(DEVICES + d + "/name") == "bcm4775-light\n")
			*result = u.read_file(DEVICES + d + "/in_illuminance_input", &out);
	return 0;
}

TEST_F(MotionhubIio, RemoveWithAReaderWaitingForASample)
{
	boot_hub({{"hub", "sensor_silent", "9"}});
	// 1 is a value no read returns, so it means the reader is still waiting.
	int result = 1;
	kthread_run(read_light, &result, "reader");
	run_ms(100);
	ASSERT_EQ(result, 1) << "waiting for the silent sensor";
	size_t commands = hub->commands().size();
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	// Removal wakes the waiting reader with -ENODEV.
	EXPECT_EQ(result, -ENODEV);
	// Removal sends no command to the hub.
	EXPECT_EQ(hub->commands().size(), commands);
	EXPECT_FALSE(hub->powered());
	// Nothing of the driver runs on: its idle check would have come by now.
	run_ms(7000);
	EXPECT_EQ(hub->commands().size(), commands);
}

TEST_F(MotionhubIio, RemoveWhileTheCompassStreams)
{
	boot_hub();
	ASSERT_EQ(stream(true), 0);
	int fd = open_stream();
	ASSERT_GE(fd, 0);
	run_ms(500);
	EXPECT_FALSE(scans(fd).empty());
	user.close(fd);
	// Removed after the stream's file is closed and with the buffer still enabled.
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	EXPECT_FALSE(hub->powered());
	EXPECT_TRUE(device_names().empty());
	// Lets any timers or work the driver left run after its devices are gone.
	run_ms(7000);
}

} // namespace
