/*
 * Builds a test camera-sensor subdevice on a device-tree node, with one source pad, and a
 * read-only LINK_FREQ menu or a fixed PIXEL_RATE, whose s_stream drives a CSI-2 transmitter. The
 * constructor puts the options into the transmitter and into a thread-local format. init_state
 * copies that format into the pad state when v4l2_subdev_init_finalize runs. An active set_fmt
 * passes the new size on to the transmitter. The registration flag lets the destructor unregister
 * only a registered subdevice.
 */
#include "test_sensor.h"

#include <linux/i2c.h>
#include <linux/of.h>
#include <linux/property.h>
#include <media/v4l2-async.h>

#include "csis/csis.h"

#include <cstdio>

namespace vesk::test {

namespace {

struct Fmt {
	u32 width, height, code;
};

thread_local Fmt initial_fmt;

int init_state(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	TestSensor *s = TestSensor::of(sd);
	(void)s;
	struct v4l2_mbus_framefmt *f = v4l2_subdev_state_get_format(state, 0);
	*f = {};
	f->width = initial_fmt.width;
	f->height = initial_fmt.height;
	f->code = initial_fmt.code;
	f->field = V4L2_FIELD_NONE;
	f->colorspace = V4L2_COLORSPACE_RAW;
	return 0;
}

int set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, struct v4l2_subdev_format *format)
{
	struct v4l2_mbus_framefmt *f = v4l2_subdev_state_get_format(state, format->pad);
	if (!f)
		return -EINVAL;
	*f = format->format;
	f->field = V4L2_FIELD_NONE;
	// Copies the stored format back so the caller sees the field forced to NONE.
	format->format = *f;
	if (format->which == V4L2_SUBDEV_FORMAT_ACTIVE) {
		TestSensor *s = TestSensor::of(sd);
		// Only the active format reaches the transmitter; TRY formats stay in the state.
		s->tx.width = f->width;
		s->tx.height = f->height;
	}
	return 0;
}

int s_stream(struct v4l2_subdev *sd, int enable)
{
	TestSensor *s = TestSensor::of(sd);
	// Records the call before the refusal check, so refused enables are logged too.
	s->stream_calls.push_back(enable);
	if (enable && s->refuse_stream)
		return s->refuse_stream;
	if (enable) {
		s64 freq = s->link_freqs[0];
		s->tx.link.lanes = s->lanes;
		// The link is double data rate, so each lane carries 2 x freq bits: 1027000000 / 500000
		// gives 2054 Mbps.
		s->tx.link.lane_mbps = (unsigned)(freq / 500000);
		s->tx.start();
	} else {
		s->tx.stop();
	}
	return 0;
}

const struct v4l2_subdev_pad_ops pad_ops = {
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = set_fmt,
};
const struct v4l2_subdev_video_ops video_ops = {
	.s_stream = s_stream,
};
const struct v4l2_subdev_ops ops = {
	.video = &video_ops,
	.pad = &pad_ops,
};
const struct v4l2_subdev_internal_ops internal_ops = {
	.init_state = init_state,
};

} // namespace

TestSensor *TestSensor::of(struct v4l2_subdev *sd)
{
	return static_cast<TestSensor *>(v4l2_get_subdevdata(sd));
}

TestSensor::TestSensor(hw::Clock &clock, hw::Csis *receiver, const Options &o) : tx(clock), lanes(o.lanes)
{
	tx.connect(receiver);
	tx.width = o.width;
	tx.height = o.height;
	tx.fps = 30;
	link_freqs[0] = o.link_freq;

	struct device_node *np = of_find_node_by_path(o.node_path);
	struct i2c_client *client = np ? of_find_i2c_device_by_node(np) : nullptr;
	v4l2_subdev_init(&sd, &ops);
	sd.internal_ops = &internal_ops;
	v4l2_set_subdevdata(&sd, this);
	sd.dev = client ? &client->dev : nullptr;
	sd.fwnode = of_fwnode_handle(np);
	std::snprintf(sd.name, sizeof(sd.name), "test-sensor %s", client ? dev_name(&client->dev) : "?");
	sd.flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd.entity.function = MEDIA_ENT_F_CAM_SENSOR;
	pad.flags = MEDIA_PAD_FL_SOURCE;
	media_entity_pads_init(&sd.entity, 1, &pad);

	v4l2_ctrl_handler_init(&hdl, 2);
	if (o.pixel_rate_only) {
		// A RAW10 pixel rate that gives the same link frequency over the lanes.
		s64 rate = o.link_freq * 2 * o.lanes / 10;
		// Minimum, maximum and default are all the same rate, so the value is fixed: with the
		// defaults it is 821600000.
		v4l2_ctrl_new_std(&hdl, nullptr, V4L2_CID_PIXEL_RATE, rate, rate, 1, rate);
	} else {
		struct v4l2_ctrl *c = v4l2_ctrl_new_int_menu(&hdl, nullptr, V4L2_CID_LINK_FREQ, 0, 0, link_freqs);
		if (c)
			c->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	}
	sd.ctrl_handler = &hdl;
	mutex_init(&state_lock);
	sd.state_lock = &state_lock;
	// Must come before finalize, which calls init_state to read this format.
	initial_fmt = {o.width, o.height, o.code};
	v4l2_subdev_init_finalize(&sd);
	if (client)
		put_device(&client->dev);
	of_node_put(np);
}

TestSensor::~TestSensor()
{
	// Unregisters before the transmitter stops and the state is freed, so the subdevice is not
	// left registered with a freed state.
	unregister_async();
	tx.stop();
	v4l2_subdev_cleanup(&sd);
	v4l2_ctrl_handler_free(&hdl);
	mutex_destroy(&state_lock);
}

int TestSensor::register_async()
{
	int ret = __v4l2_async_register_subdev(&sd, nullptr);
	// The flag is set only on success, so unregister_async does nothing after a failed
	// registration.
	registered_ = ret == 0;
	return ret;
}

void TestSensor::unregister_async()
{
	if (!registered_)
		return;
	v4l2_async_unregister_subdev(&sd);
	registered_ = false;
}

} // namespace vesk::test
