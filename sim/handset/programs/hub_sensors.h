// A sensor program over the hub's IIO devices: the accelerometer, light and
// proximity read through their sysfs files, the compass heading streamed
// through its buffer on /dev/iio:deviceN.
#pragma once

#include "fs/user.h"

#include <string>

namespace vesk::programs {

struct MotionReading {
	double accel[3];    // m/s²
	double heading_deg; // the latest streamed heading
	long lux;
	long near;          // the proximity flag
	long prox_count;
	unsigned scans;     // compass scans taken since the last reading
};

class HubSensorReader {
public:
	explicit HubSensorReader(User &user) : user_(user) {}
	~HubSensorReader() { stop(); }
	// Finds the four devices by name and starts the compass stream. Empty on
	// success, else what failed.
	std::string start();
	// One reading of every sensor; empty on success.
	std::string read(MotionReading &r);
	void stop();

private:
	std::string attr(const std::string &dev, const std::string &file, long *value);
	std::string scale(const std::string &dev, const std::string &file, double *value);

	User &user_;
	std::string accel_, light_, prox_, compass_; // sysfs directories
	double accel_scale_ = 0, heading_scale_ = 0;
	double heading_deg_ = 0;
	int fd_ = -1;
};

} // namespace vesk::programs
