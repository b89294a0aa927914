/*
 * Gives each test its own temporary firmware directory holding the hands image, written at
 * construction from pattern(1) and removed with the whole directory at destruction. SetUp boots
 * through the base rig, enters always-on display at level 10 and then drops the commands that
 * produced, so every test starts from an empty command log. take() drains the DDI model's commands
 * together with their arrival times. local_time and want_time turn such an arrival time into the
 * time command the driver should have built, so tests can compare whole command streams exactly.
 */
#include "self_clock_rig.h"

#include <linux/timekeeping.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace vesk::test {

namespace {
constexpr const char *HANDS = "samsung/s6e3fa7-ketrel0-aod-hands.bin";
}

SelfClockRig::SelfClockRig()
{
	// mkdtemp fills in the six X characters in place; if it fails, fw_dir_ stays empty and SetUp's
	// first assertion stops the test.
	std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-hands-XXXXXX").string();
	if (mkdtemp(tmpl.data()))
		fw_dir_ = tmpl;
	std::filesystem::create_directories(fw_dir_ + "/samsung");
	// image_ is already initialised to pattern(1) here, so every test starts with a correct-size
	// image on disk.
	put_image(image_);
}

SelfClockRig::~SelfClockRig()
{
	if (!fw_dir_.empty())
		std::filesystem::remove_all(fw_dir_);
}

void SelfClockRig::SetUp()
{
	ASSERT_FALSE(fw_dir_.empty()) << "no temporary firmware directory";
	FrontpaneRig::SetUp();
	start();
	// Each test begins at always-on level 10, where self_clock writes are accepted.
	ASSERT_EQ(write_lpm("10"), 0);
	take();
}

std::vector<uint8_t> SelfClockRig::pattern(uint8_t seed, size_t size)
{
	std::vector<uint8_t> v(size);
	for (size_t i = 0; i < size; i++)
		v[i] = uint8_t(i * 7 + (i >> 8) * 13 + seed * 101);
	return v;
}

void SelfClockRig::put_image(const std::vector<uint8_t> &image)
{
	std::ofstream f(fw_dir_ + "/" + HANDS, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
}

void SelfClockRig::remove_image()
{
	std::filesystem::remove(fw_dir_ + "/" + HANDS);
}

void SelfClockRig::set_knob(const std::string &knob, const std::string &value)
{
	ASSERT_EQ(machine().set_knob({"decon0", knob, value}), "");
}

void SelfClockRig::frames_at_every_te()
{
	// psr off and then a level change with its frame hold, so DECON0's trigger runs at every TE
	// before the test starts.
	ASSERT_EQ(user.write_file("/sys/module/scanhost/parameters/psr", "0"), 0);
	ASSERT_EQ(write_lpm("2"), 0);
	ASSERT_EQ(write_lpm("10"), 0);
	take();
}

SelfClockRig::Sent SelfClockRig::take()
{
	// Copies the commands and their times and then clears the model, so each take returns only
	// what came after the previous one.
	Sent s{ddi().commands(), ddi().command_times()};
	ddi().clear_commands();
	return s;
}

SelfClockRig::Local SelfClockRig::local_time(uint64_t at_ns, int tz)
{
	// Moves a boot-time stamp onto the wall clock, using the offset between the two clocks at the
	// moment of the call.
	int64_t wall_ns = ktime_get_real() - ktime_get_boottime() + int64_t(at_ns);
	// Rounds to the nearest second: 22:10:40.6 UTC becomes 22:10:41, and a tz of -18000 then gives
	// 17:10:41.
	time_t secs = time_t(wall_ns / 1'000'000'000 + (wall_ns % 1'000'000'000 > 499'999'999 ? 1 : 0)) + tz;
	struct tm tm;
	gmtime_r(&secs, &tm);
	return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Command SelfClockRig::want_time(const Sent &s, size_t i, int x, int y, int tz, bool h24)
{
	// An index past the recorded times gives an empty Command, so the comparison fails instead of
	// reading out of range.
	if (i >= s.times.size())
		return {};
	Local t = local_time(s.times[i], tz);
	return time_command(x, y, h24, t.hour, t.minute, t.second);
}

void SelfClockRig::set_wall_clock(int64_t secs, long nsec)
{
	struct timespec64 ts = {secs, nsec};
	do_settimeofday64(&ts);
}

} // namespace vesk::test
