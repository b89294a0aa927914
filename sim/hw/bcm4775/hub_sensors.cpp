/*
 * Turns a scripted scene into the readings the hub reports for each sensor type. A script is a
 * list of keyframes; `at` blends the two keyframes around a moment into one scene, `vectors` turns
 * that scene's pose, motion and shake into gravity and magnetic field on the device's axes, and
 * `sample` packs them as little-endian sensor records. Accelerometer noise comes from the random
 * generator the caller passes in.
 */
#include "hub_sensors.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::hw::bcm4775 {

namespace {

double rad(double deg)
{
	return deg * std::numbers::pi / 180;
}

double lerp(double a, double b, double f)
{
	return a + (b - a) * f;
}

// The shorter way round.
double lerp_angle(double a, double b, double f)
{
	// The remainder lies between -180 and 180, so from 350 to 10 the step is +20 and halfway gives
	// 360, not 180.
	double d = std::remainder(b - a, 360.0);
	return a + d * f;
}

Scene blend(const Scene &a, const Scene &b, double f)
{
	Scene s;
	s.heading_deg = lerp_angle(a.heading_deg, b.heading_deg, f);
	s.pitch_deg = lerp(a.pitch_deg, b.pitch_deg, f);
	s.roll_deg = lerp(a.roll_deg, b.roll_deg, f);
	s.lin_x_mg = lerp(a.lin_x_mg, b.lin_x_mg, f);
	s.lin_y_mg = lerp(a.lin_y_mg, b.lin_y_mg, f);
	s.lin_z_mg = lerp(a.lin_z_mg, b.lin_z_mg, f);
	// Shake frequency steps to the next keyframe's only when it is reached; its amplitude is
	// blended.
	s.shake_hz = f < 1 ? a.shake_hz : b.shake_hz;
	s.shake_mg = lerp(a.shake_mg, b.shake_mg, f);
	s.lux = lerp(a.lux, b.lux, f);
	s.cct_k = lerp(a.cct_k, b.cct_k, f);
	s.prox_mm = lerp(a.prox_mm, b.prox_mm, f);
	return s;
}

// World (east, north, up) into device axes: roll, pitch, heading undone.
void to_device(const Scene &s, const double w[3], double d[3])
{
	double ch = std::cos(rad(s.heading_deg)), sh = std::sin(rad(s.heading_deg));
	double cp = std::cos(rad(s.pitch_deg)), sp = std::sin(rad(s.pitch_deg));
	double cr = std::cos(rad(s.roll_deg)), sr = std::sin(rad(s.roll_deg));
	// Turn by the heading (clockwise seen from above).
	double x1 = ch * w[0] - sh * w[1];
	double y1 = sh * w[0] + ch * w[1];
	double z1 = w[2];
	// Tip the top up by the pitch.
	double y2 = cp * y1 + sp * z1;
	double z2 = -sp * y1 + cp * z1;
	// Roll about the long axis.
	d[0] = cr * x1 - sr * z2;
	d[1] = y2;
	d[2] = sr * x1 + cr * z2;
}

int16_t clamp16(double v)
{
	return (int16_t)std::clamp(std::lround(v), -32768L, 32767L);
}

void put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
	v[at] = (uint8_t)x;
	v[at + 1] = (uint8_t)(x >> 8);
}

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v[at + i] = (uint8_t)(x >> (8 * i));
}

} // namespace

void HubSensors::run_script(std::vector<Keyframe> frames, uint64_t start_ns)
{
	script_ = std::move(frames);
	script_start_ns_ = start_ns;
}

Scene HubSensors::at(uint64_t now_ns) const
{
	if (script_.empty())
		return still;
	// Whole milliseconds since the script began, to compare with keyframe times.
	uint64_t t = (now_ns - script_start_ns_) / 1000000;
	// Before the script starts or before the first keyframe, the first scene holds.
	if (now_ns < script_start_ns_ || t <= script_.front().t_ms)
		return script_.front().scene;
	for (size_t i = 1; i < script_.size(); i++) {
		const Keyframe &a = script_[i - 1], &b = script_[i];
		// With keyframes at 0 and 1000 ms and t at 250, f is 0.25.
		if (t < b.t_ms)
			return blend(a.scene, b.scene, (double)(t - a.t_ms) / (double)(b.t_ms - a.t_ms));
	}
	// Past the last keyframe, its scene holds.
	return script_.back().scene;
}

void HubSensors::vectors(const Scene &s, uint64_t now_ns, double force_g[3], double field_ut[3]) const
{
	const double up[3] = {0, 0, 1};
	// North holds the field's horizontal part; the vertical part points down, hence negative up.
	const double field[3] = {0, field_h_ut, -field_v_ut};
	to_device(s, up, force_g);
	to_device(s, field, field_ut);
	// Shake is a sine in the simulated time, added on the device x axis only.
	double shake = s.shake_hz > 0 ? s.shake_mg * std::sin(2 * std::numbers::pi * s.shake_hz * (double)now_ns / 1e9) : 0;
	force_g[0] += (s.lin_x_mg + shake) / 1000;
	force_g[1] += s.lin_y_mg / 1000;
	force_g[2] += s.lin_z_mg / 1000;
}

std::vector<uint8_t> HubSensors::sample(uint8_t type, uint64_t now_ns, std::mt19937 &rng) const
{
	Scene s = at(now_ns);
	double f[3], m[3];
	vectors(s, now_ns, f, m);
	std::vector<uint8_t> out;
	switch (type) {
	case 0: { // accelerometer: x, y, z
		out.assign(6, 0);
		// Sigma is in g; a zero noise setting still builds the distribution with 1, because a
		// normal distribution needs a positive sigma, and then never draws from it.
		std::normal_distribution<double> noise(0, accel_noise_mg > 0 ? accel_noise_mg / 1000 : 1);
		for (int i = 0; i < 3; i++) {
			double g = f[i] + (accel_noise_mg > 0 ? noise(rng) : 0);
			put16(out, 2 * i, (uint16_t)clamp16(g * ACCEL_COUNTS_PER_G));
		}
		break;
	}
	case 4: // magnetometer: x, y, z and a status word
		out.assign(8, 0);
		for (int i = 0; i < 3; i++)
			put16(out, 2 * i, (uint16_t)clamp16(m[i] / MAG_UT_PER_COUNT));
		break;
	case 7: { // proximity: near flag, ADC count
		out.assign(7, 0);
		double d = std::max(s.prox_mm, 0.0);
		out[0] = d < PROX_NEAR_MM ? 1 : 0;
		// Counts fall linearly from 4095 at contact to 0 at the range and beyond.
		put16(out, 1, (uint16_t)std::lround(4095 * std::max(0.0, 1 - d / PROX_RANGE_MM)));
		break;
	}
	case 9: { // light: lux, colour temperature, red, green, blue, clear
		out.assign(21, 0);
		double lux = std::max(s.lux, 0.0);
		put32(out, 0, (uint32_t)std::lround(lux));
		put32(out, 4, (uint32_t)std::lround(std::max(s.cct_k, 0.0)));
		// Warm light is red-heavy, daylight blue-heavy.
		double cool = std::clamp((s.cct_k - 2500) / 4000, 0.0, 1.0);
		double clear = std::min(lux * 4, 65535.0);
		// cool runs 0 at 2500 K to 1 at 6500 K; at 4500 K red takes 0.375 and blue 0.275 of the
		// clear count, which is four times lux, capped at 65535.
		const double share[4] = {0.45 - 0.15 * cool, 0.35, 0.20 + 0.15 * cool, 1.0};
		for (int i = 0; i < 4; i++)
			put16(out, 8 + 2 * i, (uint16_t)std::lround(clear * share[i]));
		break;
	}
	default:
		// Other types give an empty record.
		break;
	}
	return out;
}

} // namespace vesk::hw::bcm4775
