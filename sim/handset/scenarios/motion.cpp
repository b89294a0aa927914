// The handset moved through a day: flat on a table facing north, lifted and
// tilted, turned to face east, shaken, carried into daylight and held to the
// ear, with a sensor program reading the hub's IIO devices all the while.
// Prints each reading and writes them as motion.csv next to the pictures.
#include "machine.h"
#include "options.h"
#include "scenario_registry.h"
#include "programs/hub_sensors.h"
#include "wiring/hub.h"

#include "bcm4775/bcm4775.h"
#include "core/sched.h"
#include "fs/user.h"
#include "printk/log.h"

#include <cstdio>
#include <string>

namespace vesk::handset {
namespace {

namespace hub = hw::bcm4775;

constexpr uint64_t MS = 1'000'000ull;
constexpr unsigned READ_EVERY_MS = 200;
// Between the hub's samples, which come every 100 ms from the stream's start.
constexpr unsigned READ_PHASE_MS = 50;

std::vector<hub::Keyframe> day()
{
	hub::Scene table; // flat, screen up, facing north, indoors
	table.cct_k = 3500;
	hub::Scene lifted = table;
	lifted.pitch_deg = 30;
	hub::Scene east = lifted;
	east.heading_deg = 90;
	hub::Scene shaking = east;
	shaking.shake_hz = 4;
	hub::Scene shaken = shaking;
	shaken.shake_mg = 600;
	hub::Scene outside = east;
	outside.lux = 20000;
	outside.cct_k = 6500;
	hub::Scene ear = outside;
	ear.pitch_deg = 70;
	ear.roll_deg = -20;
	ear.lux = 400;
	ear.prox_mm = 10;
	return {
		{0, table},       {2000, table},    {3000, lifted},  {5000, lifted}, {9000, east},
		{9500, shaking},  {10000, shaken},  {12000, shaken}, {12500, shaking}, {13000, east},
		{15000, outside}, {16000, outside}, {17500, ear},    {20000, ear},
	};
}

int motion(Machine &m, const Options &opts)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	hw::Bcm4775 *chip = hub_chip(m);
	if (!chip) {
		std::fprintf(stderr, "vesk-handset: the board has no sensor hub\n");
		return 1;
	}
	// The compass device comes with the hub's first boot.
	User user;
	for (int i = 0; i < 100 && user.glob("/sys/bus/iio/devices/iio:device*").size() < 4; i++)
		m.run_for(100 * MS);
	programs::HubSensorReader reader(user);
	if (std::string e = reader.start(); !e.empty()) {
		std::fputs(log().dmesg().c_str(), stdout);
		std::fprintf(stderr, "vesk-handset: motion: %s\n", e.c_str());
		return 1;
	}
	// A first reading switches the sensors on.
	programs::MotionReading warm{};
	if (std::string e = reader.read(warm); !e.empty()) {
		std::fprintf(stderr, "vesk-handset: motion: %s\n", e.c_str());
		return 1;
	}
	// The script starts on the next whole second, in step with the hub's
	// sample timebase, however late this program runs.
	uint64_t start = (sched().now() / (1000 * MS) + 1) * 1000 * MS;
	std::vector<hub::Keyframe> script = day();
	chip->physics().run_script(script, start);

	std::string csv_path = opts.png_dir + "/motion.csv";
	FILE *csv = std::fopen(csv_path.c_str(), "w");
	if (!csv) {
		std::fprintf(stderr, "vesk-handset: cannot write %s\n", csv_path.c_str());
		return 1;
	}
	std::fprintf(csv, "t_s,accel_x_ms2,accel_y_ms2,accel_z_ms2,heading_deg,lux,near,prox_count\n");
	uint64_t end_ms = script.back().t_ms;
	bool ok = true;
	for (uint64_t t = READ_EVERY_MS + READ_PHASE_MS; t <= end_ms; t += READ_EVERY_MS) {
		uint64_t now = sched().now();
		if (now >= start + t * MS)
			continue; // the reading before took that long
		m.run_for(start + t * MS - now);
		programs::MotionReading r{};
		if (std::string e = reader.read(r); !e.empty()) {
			std::printf("motion: %s\n", e.c_str());
			ok = false;
			break;
		}
		double ts = (double)t / 1000;
		std::printf("motion: t=%6.2f s  accel %6.2f %6.2f %6.2f m/s2  heading %6.1f deg  %6ld lux  prox %s (%ld)\n",
			    ts, r.accel[0], r.accel[1], r.accel[2], r.heading_deg, r.lux, r.near ? "near" : "far",
			    r.prox_count);
		std::fprintf(csv, "%.3f,%.3f,%.3f,%.3f,%.1f,%ld,%ld,%ld\n", ts, r.accel[0], r.accel[1], r.accel[2],
			     r.heading_deg, r.lux, r.near, r.prox_count);
	}
	std::fclose(csv);
	reader.stop();
	chip->physics().stop_script();
	std::printf("motion: readings written to motion.csv\n");
	return ok && !m.problems() ? 0 : 1;
}

const RegisterScenario reg({"motion", "the sensor hub's devices read while the handset is moved about", motion});

} // namespace
} // namespace vesk::handset
