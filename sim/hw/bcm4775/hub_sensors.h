// The physical world the BCM4775's sensors measure, and their samples as the
// sensor firmware encodes them, the way a sensor emulator does it.
//
// Device axes: x to the right, y to the top, z out of the screen. World axes:
// east, north, up. The pose is a heading (the top's bearing, clockwise from
// magnetic north), a pitch (the top lifted) and a roll (about the long axis),
// applied in that order. The accelerometer reads specific force: lying flat,
// screen up, it reads +1 g on z. The Earth's field points north and down.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vesk::hw::bcm4775 {

constexpr double ACCEL_COUNTS_PER_G = 4096;
constexpr double MAG_UT_PER_COUNT = 0.1;
constexpr double PROX_NEAR_MM = 30;   // nearer than this reads "near"
constexpr double PROX_RANGE_MM = 150; // the count falls to 0 at this distance
constexpr double STANDARD_G = 9.80665;

// What the sensors are exposed to at one moment.
struct Scene {
	double heading_deg = 0, pitch_deg = 0, roll_deg = 0;
	// Linear acceleration of the handset in device axes, in mg; a shake adds
	// shake_mg * sin(2 pi shake_hz t) along x.
	double lin_x_mg = 0, lin_y_mg = 0, lin_z_mg = 0;
	double shake_hz = 0, shake_mg = 0;
	double lux = 250, cct_k = 4000;
	double prox_mm = 500;
};

// A motion script: the scene at these times (ms from the script's start),
// linear in between; the last keyframe holds.
struct Keyframe {
	uint64_t t_ms;
	Scene scene;
};

class HubSensors {
public:
	Scene still;                              // the scene without a script
	double field_h_ut = 20, field_v_ut = 44; // horizontal (north) and vertical (down)
	double accel_noise_mg = 0;

	void run_script(std::vector<Keyframe> frames, uint64_t start_ns);
	void stop_script() { script_.clear(); }
	Scene at(uint64_t now_ns) const;

	// Specific force in g and field in µT, in device axes.
	void vectors(const Scene &s, uint64_t now_ns, double force_g[3], double field_ut[3]) const;
	// One sample of a sensor type as the firmware sends it; empty for types
	// without a physical model here.
	std::vector<uint8_t> sample(uint8_t type, uint64_t now_ns, std::mt19937 &rng) const;

private:
	std::vector<Keyframe> script_;
	uint64_t script_start_ns_ = 0;
};

} // namespace vesk::hw::bcm4775
