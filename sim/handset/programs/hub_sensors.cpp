/*
 * Reads the hub's accelerometer, light and proximity values from their sysfs attribute files and
 * drains compass headings from the compass's buffered device node. start() must succeed before
 * read(): it finds the four device directories by their name files, reads the two scale factors,
 * turns on the compass scan channels and buffer, then opens the node non-blocking. read() relies
 * on those stored directories, scales and descriptor. stop() undoes the stream and is also called
 * by the destructor.
 */
#include "hub_sensors.h"

#include <linux/errno.h>

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vesk::programs {

namespace {

constexpr const char *IIO_DEVICES = "/sys/bus/iio/devices/";
constexpr size_t SCAN_BYTES = 16; // the heading (s32), padding, the timestamp (s64)

} // namespace

std::string HubSensorReader::attr(const std::string &dev, const std::string &file, long *value)
{
	std::string text;
	// A read error returns the file name and error code, and *value is left untouched.
	if (int err = user_.read_file(dev + file, &text))
		return file + ": error " + std::to_string(err);
	*value = std::strtol(text.c_str(), nullptr, 10);
	return {};
}

std::string HubSensorReader::scale(const std::string &dev, const std::string &file, double *value)
{
	std::string text;
	if (int err = user_.read_file(dev + file, &text))
		return file + ": error " + std::to_string(err);
	*value = std::strtod(text.c_str(), nullptr);
	return {};
}

std::string HubSensorReader::start()
{
	for (const std::string &name : user_.readdir(IIO_DEVICES)) {
		std::string dir = IIO_DEVICES + name + "/";
		std::string dev = user_.read_file(dir + "name");
		// The name file ends in a newline, so each comparison includes it. A device seen twice
		// keeps the last directory listed.
		if (dev == "bcm4775-accel\n")
			accel_ = dir;
		else if (dev == "bcm4775-light\n")
			light_ = dir;
		else if (dev == "bcm4775-prox\n")
			prox_ = dir;
		else if (dev == "bcm4775-compass\n")
			compass_ = dir;
	}
	if (accel_.empty() || light_.empty() || prox_.empty() || compass_.empty())
		return "the hub's IIO devices are not all there";
	if (std::string e = scale(accel_, "in_accel_scale", &accel_scale_); !e.empty())
		return e;
	if (std::string e = scale(compass_, "in_rot_scale", &heading_scale_); !e.empty())
		return e;
	// The buffer length and both scan channels are written before buffer/enable, which comes last.
	// IIO refuses scan-element changes while its buffer runs.
	for (auto [file, value] : {std::pair{"buffer/length", "64"},
				   {"scan_elements/in_rot_from_north_magnetic_tilt_comp_en", "1"},
				   {"scan_elements/in_timestamp_en", "1"},
				   {"buffer/enable", "1"}})
		if (int err = user_.write_file(compass_ + file, value))
			return std::string(file) + ": error " + std::to_string(err);
	// Strips the sysfs prefix and the trailing slash from the directory, e.g.
	// "/sys/bus/iio/devices/iio:device3/" becomes "/dev/iio:device3".
	std::string node = "/dev/" + compass_.substr(std::strlen(IIO_DEVICES), compass_.size() - std::strlen(IIO_DEVICES) - 1);
	fd_ = user_.open(node, O_RDONLY | O_NONBLOCK);
	// A failed open leaves the negative code in fd_, and that code is reported.
	if (fd_ < 0)
		return node + ": error " + std::to_string(fd_);
	return {};
}

std::string HubSensorReader::read(MotionReading &r)
{
	static const char *axes[] = {"in_accel_x_raw", "in_accel_y_raw", "in_accel_z_raw"};
	for (int i = 0; i < 3; i++) {
		long raw;
		if (std::string e = attr(accel_, axes[i], &raw); !e.empty())
			return e;
		// Raw counts times in_accel_scale.
		r.accel[i] = (double)raw * accel_scale_;
	}
	if (std::string e = attr(light_, "in_illuminance_input", &r.lux); !e.empty())
		return e;
	if (std::string e = attr(prox_, "in_proximity0_raw", &r.near); !e.empty())
		return e;
	if (std::string e = attr(prox_, "in_proximity1_adc_raw", &r.prox_count); !e.empty())
		return e;
	// Every scan the buffer holds; the last one is the heading now.
	r.scans = 0;
	uint8_t buf[SCAN_BYTES * 16];
	for (;;) {
		// The node is non-blocking, so an empty buffer ends the loop with -EAGAIN instead of
		// waiting.
		ssize_t n = user_.read(fd_, buf, sizeof(buf));
		if (n == -EAGAIN || n == 0)
			break;
		if (n < 0)
			return "compass stream: error " + std::to_string(n);
		// Up to 16 scans per read; a trailing piece shorter than SCAN_BYTES is skipped.
		for (ssize_t off = 0; off + (ssize_t)SCAN_BYTES <= n; off += SCAN_BYTES) {
			int32_t heading;
			std::memcpy(&heading, buf + off, sizeof(heading));
			// Kept in the member, so a reading with no new scans repeats the last heading.
			heading_deg_ = heading * heading_scale_;
			r.scans++;
		}
	}
	r.heading_deg = heading_deg_;
	return {};
}

void HubSensorReader::stop()
{
	// Makes stop() safe to call twice, or after a start() that never opened the node; the buffer
	// is then left as it was.
	if (fd_ < 0)
		return;
	user_.close(fd_);
	fd_ = -1;
	user_.write_file(compass_ + "buffer/enable", "0");
}

} // namespace vesk::programs
