// The handset moved through a day: flat on a table facing north, lifted and
// tilted, turned to face east, shaken, carried into daylight and held to the
// ear, with a sensor program reading the hub's IIO devices all the while.
// Prints each reading and writes them as motion.csv next to the pictures;
// each reading is checked against what the handset's motion was.
#include "machine.h"
#include "options.h"
#include "scenario_registry.h"
#include "steps.h"
#include "programs/hub_sensors.h"
#include "wiring/hub.h"

#include "bcm4775/bcm4775.h"
#include "core/sched.h"
#include "fs/user.h"
#include "printk/log.h"

#include <algorithm>
#include <cmath>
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

// What the sensors were exposed to at `ns`, in the reading's units.
programs::MotionReading truth(hub::HubSensors &world, uint64_t ns)
{
	hub::Scene s = world.at(ns);
	double force_g[3], field_ut[3];
	world.vectors(s, ns, force_g, field_ut);
	programs::MotionReading r{};
	for (int i = 0; i < 3; i++)
		r.accel[i] = force_g[i] * hub::STANDARD_G;
	r.heading_deg = s.heading_deg;
	r.lux = std::lround(std::max(s.lux, 0.0));
	double d = std::max(s.prox_mm, 0.0);
	r.near = d < hub::PROX_NEAR_MM;
	r.prox_count = std::lround(4095 * std::max(0.0, 1 - d / hub::PROX_RANGE_MM));
	return r;
}

// The first value of `r` that matches the world at none of the hub's last
// sample times (every 100 ms, at READ_PHASE_MS before the reading and the
// two before that: a sample may still be on its way); empty when all do.
std::string mismatch(hub::HubSensors &world, uint64_t read_ns, const programs::MotionReading &r)
{
	std::vector<programs::MotionReading> was;
	for (uint64_t back : {READ_PHASE_MS, READ_PHASE_MS + 100, READ_PHASE_MS + 200})
		was.push_back(truth(world, read_ns - back * MS));
	auto any = [&](auto close) { return std::any_of(was.begin(), was.end(), close); };
	char text[160];
	static const char *axis = "xyz";
	for (int i = 0; i < 3; i++)
		if (!any([&](const auto &w) { return std::abs(w.accel[i] - r.accel[i]) < 0.1; })) {
			std::snprintf(text, sizeof(text), "accel %c %.2f m/s2, the handset's was %.2f", axis[i], r.accel[i],
				      was.front().accel[i]);
			return text;
		}
	// The hub's heading leans on the accelerometer for the tilt, so a shake moves it.
	bool shaken = false;
	for (uint64_t back : {READ_PHASE_MS, READ_PHASE_MS + 100, READ_PHASE_MS + 200})
		shaken |= world.at(read_ns - back * MS).shake_mg > 0;
	if (!shaken &&
	    !any([&](const auto &w) { return std::abs(std::remainder(w.heading_deg - r.heading_deg, 360.0)) < 3; })) {
		std::snprintf(text, sizeof(text), "heading %.1f deg, the handset's was %.1f", r.heading_deg,
			      was.front().heading_deg);
		return text;
	}
	if (!any([&](const auto &w) { return std::labs(w.lux - r.lux) <= 1 + w.lux / 100; })) {
		std::snprintf(text, sizeof(text), "%ld lux, the handset saw %ld", r.lux, was.front().lux);
		return text;
	}
	if (!any([&](const auto &w) { return w.near == r.near && std::labs(w.prox_count - r.prox_count) <= 2; })) {
		std::snprintf(text, sizeof(text), "proximity %s (%ld), the handset's was %s (%ld)", r.near ? "near" : "far",
			      r.prox_count, was.front().near ? "near" : "far", was.front().prox_count);
		return text;
	}
	return {};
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
	Steps steps("motion");
	for (uint64_t t = READ_EVERY_MS + READ_PHASE_MS; t <= end_ms; t += READ_EVERY_MS) {
		uint64_t now = sched().now();
		if (now >= start + t * MS)
			continue; // the reading before took that long
		m.run_for(start + t * MS - now);
		programs::MotionReading r{};
		if (std::string e = reader.read(r); !e.empty()) {
			steps.fail("reading at t=" + std::to_string(t) + " ms", e);
			break;
		}
		double ts = (double)t / 1000;
		// The first wrong reading is the one to name.
		if (std::string e = mismatch(chip->physics(), start + t * MS, r); !e.empty() && !steps.failed())
			steps.fail("reading at t=" + std::to_string(t) + " ms", e);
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
	return steps.verdict(m);
}

const RegisterScenario reg({"motion", "the sensor hub's devices read while the handset is moved about", motion});

} // namespace
} // namespace vesk::handset
