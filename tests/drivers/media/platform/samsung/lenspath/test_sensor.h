// A test-only image sensor subdevice on one of the board's sensor nodes: the
// active format of its source pad, LINK_FREQ (or PIXEL_RATE alone) and
// s_stream, which starts and stops a CSI-2 transmitter on the receiver's link.
#pragma once

#include <media/v4l2-ctrls.h>
#include <media/v4l2-subdev.h>

#include "csis/csi2_link.h"

#include <vector>

namespace vesk::hw {
class Clock;
class Csis;
} // namespace vesk::hw

namespace vesk::test {

class TestSensor {
public:
	struct Options {
		const char *node_path;   // the sensor's device-tree node
		s64 link_freq = 1027000000;
		bool pixel_rate_only = false; // no LINK_FREQ control, PIXEL_RATE instead
		u32 width = 1920, height = 1080;
		u32 code = MEDIA_BUS_FMT_SGRBG10_1X10;
		unsigned lanes = 4;
	};

	TestSensor(hw::Clock &clock, hw::Csis *receiver, const Options &options);
	~TestSensor();
	TestSensor(const TestSensor &) = delete;
	TestSensor &operator=(const TestSensor &) = delete;

	int register_async();
	void unregister_async();
	bool registered() const { return registered_; }

	hw::Csi2Transmitter tx;
	struct v4l2_subdev sd = {};
	struct media_pad pad = {};
	struct v4l2_ctrl_handler hdl = {};
	// s_stream's answer to 1, and every value it was called with.
	int refuse_stream = 0;
	std::vector<int> stream_calls;
	s64 link_freqs[1];
	unsigned lanes;

	static TestSensor *of(struct v4l2_subdev *sd);

private:
	bool registered_ = false;
	struct mutex state_lock;
};

} // namespace vesk::test
