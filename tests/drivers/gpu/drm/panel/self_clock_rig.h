// frontpane in always-on display with a firmware directory of the test's own,
// holding a hands image the test can replace, cut short or take away.
#pragma once

#include "frontpane_rig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

class SelfClockRig : public FrontpaneRig {
protected:
	static constexpr size_t IMAGE_BYTES = 172800;
	static constexpr uint64_t MS = 1'000'000;
	static constexpr uint64_t S = 1000 * MS;

	SelfClockRig();
	~SelfClockRig() override;
	std::string firmware_dir() const override { return fw_dir_; }
	// Boots, loads frontpane and enters always-on display at level 10.
	void SetUp() override;

	// An image whose bytes depend on the seed, so two images differ everywhere.
	static std::vector<uint8_t> pattern(uint8_t seed, size_t size = IMAGE_BYTES);
	void put_image(const std::vector<uint8_t> &image);
	void remove_image();

	int write_clock(const std::string &text) { return user.write_file(attr_path("self_clock"), text); }
	std::string clock() { return user.read_file(attr_path("self_clock")); }
	int write_lpm(const std::string &text) { return user.write_file(attr_path("lpm"), text); }
	int set_param(const std::string &name, const std::string &value)
	{
		return user.write_file("/sys/module/frontpane/parameters/" + name, value);
	}
	void set_knob(const std::string &knob, const std::string &value);
	// psr off, and a level change whose frame hold lets DECON0's trigger run.
	void frames_at_every_te();

	// The panel's commands since the last take, with their arrival times.
	struct Sent {
		Commands cmds;
		std::vector<uint64_t> times;
	};
	Sent take();
	// The local time of day (hour 0-23) at a moment of the virtual clock,
	// rounded to the nearest second as the driver reads it.
	struct Local {
		int hour, minute, second;
	};
	static Local local_time(uint64_t at_ns, int tz);
	// The time command the driver should build for the time block that
	// opens with command i of what was sent: the clock was read just before.
	static Command want_time(const Sent &s, size_t i, int x, int y, int tz, bool h24 = true);
	// Sets the wall clock to a date, in seconds and nanoseconds since the epoch.
	static void set_wall_clock(int64_t secs, long nsec);

	std::vector<uint8_t> image_ = pattern(1);

private:
	std::string fw_dir_;
};

} // namespace vesk::test
