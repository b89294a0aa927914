// lenspath: the receivers waiting for their sensors, the capture node, its
// formats and the media graph.
#include "lenspath_fixture.h"

namespace {

using namespace lenspath_test;

TEST_F(Lenspath, ReceiversWaitForTheirSensorsThenOfferTheNode)
{
	// Booting alone binds receivers 0 to 2, but no video or media node appears until a sensor
	// registers.
	start();
	for (unsigned id = 0; id < 3; id++)
		EXPECT_TRUE(user().exists(std::string("/sys/bus/platform/drivers/lenspath/") + receiver_names[id]));
	// Receiver 3 is disabled on this board.
	EXPECT_FALSE(user().exists(std::string("/sys/bus/platform/drivers/lenspath/") + receiver_names[3]));
	EXPECT_TRUE(user().glob("/dev/video*").empty());
	EXPECT_TRUE(user().glob("/dev/media*").empty());
	EXPECT_TRUE(log_matching("lenspath 1a4").empty()) << dmesg();

	// Registering sensor 0 completes receiver 0 only: it logs the sensor and its lanes and creates
	// video0, while receiver 1 still has no node.
	sensor(0);
	EXPECT_TRUE(log_has("lenspath 1a440000.csis: test-sensor 3-0010 on 4 lanes")) << dmesg();
	ASSERT_EQ(video_node(0), "/dev/video0");
	EXPECT_EQ(video_node(1), "");
	ASSERT_EQ(media_nodes(0).size(), 1u);

	int fd = open_video(0);
	ASSERT_GE(fd, 0);
	struct v4l2_capability cap = {};
	ASSERT_EQ(user().ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
	EXPECT_STREQ(reinterpret_cast<char *>(cap.driver), "lenspath");
	EXPECT_STREQ(reinterpret_cast<char *>(cap.card), "Exynos9820 CSIS0");
	EXPECT_STREQ(reinterpret_cast<char *>(cap.bus_info), "platform:1a440000.csis");
	EXPECT_EQ(cap.device_caps,
		  (u32)(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC | V4L2_CAP_EXT_PIX_FORMAT));
	// `capabilities` must be `device_caps` plus V4L2_CAP_DEVICE_CAPS, as V4L2 requires whenever
	// `device_caps` is filled.
	EXPECT_EQ(cap.capabilities, cap.device_caps | V4L2_CAP_DEVICE_CAPS);

	int mfd = user().open(media_nodes(0)[0], O_RDWR);
	struct media_device_info info = {};
	ASSERT_EQ(user().ioctl(mfd, MEDIA_IOC_DEVICE_INFO, &info), 0);
	EXPECT_STREQ(info.driver, "lenspath");
	EXPECT_STREQ(info.model, "Exynos9820 CSIS");
	EXPECT_STREQ(info.bus_info, "platform:1a440000.csis");

	// The other receivers come up with their own sensors, each its own media device.
	sensor(1);
	sensor(2);
	EXPECT_NE(video_node(1), "");
	EXPECT_NE(video_node(2), "");
	EXPECT_EQ(media_nodes(1).size(), 1u);
	EXPECT_EQ(media_nodes(2).size(), 1u);
	// Three receivers with sensors give exactly three media devices, one each.
	EXPECT_EQ(user().glob("/dev/media*").size(), 3u);
}

TEST_F(Lenspath, ReceiversThatCannotWorkAreRefused)
{
	// Each broken receiver on this board must log its reason and stay unbound. Each case holds the
	// exact tail of the log line after "lenspath <dev>: ".
	start("bad-receivers");
	struct Case {
		const char *dev, *line;
	};
	const Case cases[] = {
		{"1b000000.csis", "error -EINVAL: samsung,csis-id / samsung,phy-reset-bit"},
		{"1b010000.csis", "error -EINVAL: samsung,csis-id / samsung,phy-reset-bit"},
		{"1b020000.csis", "error -EINVAL: samsung,csis-id / samsung,phy-reset-bit"},
		{"1b030000.csis", "error -ENODEV: phy / dma-top / sysreg / pmu-iso"},
		{"1b040000.csis", "error -EINVAL: 5 lanes"},
		{"1b050000.csis", "error -ENODEV: no endpoint"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dev);
		EXPECT_TRUE(log_has(std::string("lenspath ") + c.dev + ": " + c.line)) << dmesg();
		EXPECT_FALSE(user().exists(std::string("/sys/bus/platform/drivers/lenspath/") + c.dev));
	}
	// The good receivers of the board still bind.
	EXPECT_TRUE(user().exists(std::string("/sys/bus/platform/drivers/lenspath/") + receiver_names[0]));
}

TEST_F(Lenspath, FormatsAreAdjustedAndEnumerated)
{
	start();
	sensor(0);
	int fd = open_video(0);
	ASSERT_GE(fd, 0);

	struct v4l2_format g = {};
	g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	// Before any S_FMT the node reports the default of 1920x1080 SGRBG10 at two bytes per pixel,
	// so bytesperline is 3840 and sizeimage is 3840 * 1080 = 4147200.
	ASSERT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &g), 0);
	EXPECT_EQ(g.fmt.pix.width, 1920u);
	EXPECT_EQ(g.fmt.pix.height, 1080u);
	EXPECT_EQ(fourcc(g.fmt.pix.pixelformat), "BA10");
	EXPECT_EQ(g.fmt.pix.bytesperline, 3840u);
	EXPECT_EQ(g.fmt.pix.sizeimage, 4147200u);
	EXPECT_EQ(g.fmt.pix.field, (u32)V4L2_FIELD_NONE);
	EXPECT_EQ(g.fmt.pix.colorspace, (u32)V4L2_COLORSPACE_RAW);
	EXPECT_EQ(g.fmt.pix.ycbcr_enc, (u32)V4L2_YCBCR_ENC_601);
	EXPECT_EQ(g.fmt.pix.quantization, (u32)V4L2_QUANTIZATION_FULL_RANGE);
	EXPECT_EQ(g.fmt.pix.xfer_func, (u32)V4L2_XFER_FUNC_NONE);
	EXPECT_EQ(g.fmt.pix.priv, V4L2_PIX_FMT_PRIV_MAGIC);

	struct Case {
		u32 w, h, pf;
		u32 ew, eh;
		const char *efmt;
	};
	// Expected adjustments follow the frame-size limits checked below. Width is clamped to
	// 64..8192 and rounded up to a multiple of 8; height is clamped to 64..8192 and rounded up to
	// even. Unknown formats such as YUYV or 0 become SGRBG10. For example, 65x65 becomes 72x66 and
	// 1000x3 becomes 1000x64.
	const Case cases[] = {
		{1000, 3, v4l2_fourcc('Y', 'U', 'Y', 'V'), 1000, 64, "BA10"},
		{9000, 9000, V4L2_PIX_FMT_SRGGB10, 8192, 8192, "RG10"},
		// near 2^32 the rounding must not wrap to a small size
		{0xfffffff9, 0xffffffff, V4L2_PIX_FMT_SRGGB10, 8192, 8192, "RG10"},
		{65, 65, V4L2_PIX_FMT_SBGGR10, 72, 66, "BG10"},
		{4032, 3024, V4L2_PIX_FMT_SGBRG10, 4032, 3024, "GB10"},
		{0, 0, 0, 64, 64, "BA10"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
		struct v4l2_format f = try_fmt(fd, c.w, c.h, c.pf);
		EXPECT_EQ(f.fmt.pix.width, c.ew);
		EXPECT_EQ(f.fmt.pix.height, c.eh);
		EXPECT_EQ(fourcc(f.fmt.pix.pixelformat), c.efmt);
		// Every accepted format stores two bytes per pixel with no line padding.
		EXPECT_EQ(f.fmt.pix.bytesperline, 2 * c.ew);
		EXPECT_EQ(f.fmt.pix.sizeimage, 2 * c.ew * c.eh);
		EXPECT_EQ(f.fmt.pix.field, (u32)V4L2_FIELD_NONE);
	}
	// TRY stores nothing.
	ASSERT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &g), 0);
	EXPECT_EQ(g.fmt.pix.width, 1920u);

	// Enumeration, with and without a media-bus code.
	struct Enum {
		u32 code, index;
		long ret;
		const char *fmt;
	};
	// Without a code, the four Bayer formats come in the order BA10, RG10, BG10, GB10, and index 4
	// ends the list. With a media-bus code only the one matching format is listed. A code with no
	// match, such as the 8-bit one, gives -EINVAL already at index 0.
	const Enum enums[] = {
		{0, 0, 0, "BA10"},
		{0, 1, 0, "RG10"},
		{0, 2, 0, "BG10"},
		{0, 3, 0, "GB10"},
		{0, 4, -EINVAL, ""},
		{MEDIA_BUS_FMT_SBGGR10_1X10, 0, 0, "BG10"},
		{MEDIA_BUS_FMT_SBGGR10_1X10, 1, -EINVAL, ""},
		{MEDIA_BUS_FMT_SGRBG10_1X10, 0, 0, "BA10"},
		{MEDIA_BUS_FMT_SGRBG8_1X8, 0, -EINVAL, ""},
	};
	for (const Enum &e : enums) {
		SCOPED_TRACE(std::to_string(e.code) + "/" + std::to_string(e.index));
		struct v4l2_fmtdesc d = {};
		d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		d.index = e.index;
		d.mbus_code = e.code;
		ASSERT_EQ(user().ioctl(fd, VIDIOC_ENUM_FMT, &d), e.ret);
		if (e.ret == 0) {
			EXPECT_EQ(fourcc(d.pixelformat), e.fmt);
		}
	}
	// Index 0 without a code is SGRBG10, whose description is checked here.
	struct v4l2_fmtdesc d = {};
	d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_ENUM_FMT, &d), 0);
	EXPECT_STREQ(reinterpret_cast<char *>(d.description), "10-bit Bayer GRGR/BGBG");

	struct v4l2_frmsizeenum fs = {};
	fs.pixel_format = V4L2_PIX_FMT_SGBRG10;
	// Each supported format has a single stepwise range, so index 1 and an unsupported format such
	// as YUYV both return -EINVAL.
	ASSERT_EQ(user().ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs), 0);
	EXPECT_EQ(fs.type, (u32)V4L2_FRMSIZE_TYPE_STEPWISE);
	EXPECT_EQ(fs.stepwise.min_width, 64u);
	EXPECT_EQ(fs.stepwise.max_width, 8192u);
	EXPECT_EQ(fs.stepwise.step_width, 8u);
	EXPECT_EQ(fs.stepwise.min_height, 64u);
	EXPECT_EQ(fs.stepwise.max_height, 8192u);
	EXPECT_EQ(fs.stepwise.step_height, 2u);
	fs.index = 1;
	EXPECT_EQ(user().ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs), -EINVAL);
	fs.index = 0;
	fs.pixel_format = V4L2_PIX_FMT_YUYV;
	EXPECT_EQ(user().ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs), -EINVAL);

	// S_FMT stores; once buffers exist it is refused.
	set_format(fd, 4032, 3024);
	ASSERT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &g), 0);
	EXPECT_EQ(g.fmt.pix.width, 4032u);
	EXPECT_EQ(g.fmt.pix.sizeimage, 4032u * 2 * 3024);
	// One buffer allocated but not queued is enough to make S_FMT return -EBUSY.
	request(fd, 1, false);
	long r;
	try_fmt(fd, 1920, 1080, V4L2_PIX_FMT_SGRBG10, VIDIOC_S_FMT, &r);
	EXPECT_EQ(r, -EBUSY);
	// Another file cannot touch the first one's buffers.
	int other = open_video(0);
	struct v4l2_requestbuffers req = {};
	req.count = 2;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	// The buffers belong to the first file handle, so a second handle's REQBUFS and QBUF both get
	// -EBUSY.
	EXPECT_EQ(user().ioctl(other, VIDIOC_REQBUFS, &req), -EBUSY);
	EXPECT_EQ(qbuf(other, 0), -EBUSY);
}

TEST_F(Lenspath, TheGraphLinksTheSensorToTheNode)
{
	start();
	sensor(0);
	int mfd = user().open(media_nodes(0)[0], O_RDWR);
	ASSERT_GE(mfd, 0);
	struct media_v2_topology t = {};
	// The first G_TOPOLOGY call only reports counts. The arrays are sized from them, and a second
	// call fills them.
	ASSERT_EQ(user().ioctl(mfd, MEDIA_IOC_G_TOPOLOGY, &t), 0);
	ASSERT_EQ(t.num_entities, 2u);
	ASSERT_EQ(t.num_pads, 2u);
	std::vector<media_v2_entity> ents(t.num_entities);
	std::vector<media_v2_interface> intfs(t.num_interfaces);
	std::vector<media_v2_pad> pads(t.num_pads);
	std::vector<media_v2_link> links(t.num_links);
	t.ptr_entities = reinterpret_cast<uintptr_t>(ents.data());
	t.ptr_interfaces = reinterpret_cast<uintptr_t>(intfs.data());
	t.ptr_pads = reinterpret_cast<uintptr_t>(pads.data());
	t.ptr_links = reinterpret_cast<uintptr_t>(links.data());
	ASSERT_EQ(user().ioctl(mfd, MEDIA_IOC_G_TOPOLOGY, &t), 0);
	std::map<std::string, u32> entity;
	for (const auto &e : ents)
		entity[e.name] = e.id;
	ASSERT_TRUE(entity.count("lenspath0"));
	ASSERT_TRUE(entity.count("test-sensor 3-0010"));
	// Two interfaces: the video node and the sensor's subdevice node.
	ASSERT_EQ(intfs.size(), 2u);
	std::map<u32, u32> intf_type;
	for (const auto &i : intfs)
		intf_type[i.id] = i.intf_type;
	// The receiver's only pad is a sink that must be connected; every other pad is taken to be the
	// sensor's source.
	u32 sink_pad = 0, source_pad = 0;
	for (const auto &p : pads) {
		if (p.entity_id == entity["lenspath0"]) {
			EXPECT_EQ(p.flags, (u32)(MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT));
			sink_pad = p.id;
		} else {
			EXPECT_EQ(p.flags, (u32)MEDIA_PAD_FL_SOURCE);
			source_pad = p.id;
		}
	}
	unsigned data_links = 0, intf_links = 0;
	for (const auto &l : links) {
		// Data links join pads. Interface links join an interface to an entity, with the interface
		// id in `source_id`, so the video interface must point at lenspath0 and the other at the
		// sensor.
		if ((l.flags & MEDIA_LNK_FL_LINK_TYPE) == MEDIA_LNK_FL_DATA_LINK) {
			data_links++;
			EXPECT_EQ(l.source_id, source_pad);
			EXPECT_EQ(l.sink_id, sink_pad);
			EXPECT_EQ(l.flags & (MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE),
				  (u32)(MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE));
		} else {
			intf_links++;
			u32 type = intf_type[l.source_id];
			EXPECT_EQ(l.sink_id, type == MEDIA_INTF_T_V4L_VIDEO ? entity["lenspath0"]
									    : entity["test-sensor 3-0010"]);
		}
	}
	// One enabled, immutable data link plus one interface link per device node.
	EXPECT_EQ(data_links, 1u);
	EXPECT_EQ(intf_links, 2u);

	// The older enumeration agrees, and an immutable link cannot be disabled.
	struct media_entity_desc ed = {};
	// MEDIA_ENT_ID_FLAG_NEXT asks for the entity after `ed.id`. The flag is set again after each
	// answer, and the loop stops when no next entity exists.
	ed.id = MEDIA_ENT_ID_FLAG_NEXT;
	unsigned count = 0;
	while (user().ioctl(mfd, MEDIA_IOC_ENUM_ENTITIES, &ed) == 0) {
		count++;
		if (std::string(ed.name) == "lenspath0") {
			// The data link is counted on the sensor, its source side, so lenspath0 reports one
			// pad and no links. 81 is the video4linux character major.
			EXPECT_EQ(ed.pads, 1);
			EXPECT_EQ(ed.links, 0);
			EXPECT_EQ(ed.dev.major, 81u);
		} else {
			EXPECT_EQ(ed.links, 1);
		}
		ed.id |= MEDIA_ENT_ID_FLAG_NEXT;
	}
	EXPECT_EQ(count, 2u);
	struct media_pad_desc pd[1];
	struct media_link_desc ld[1];
	// Room for exactly one pad and one link, enough for the sensor's single source pad.
	struct media_links_enum le = {};
	le.entity = entity["test-sensor 3-0010"];
	le.pads = pd;
	le.links = ld;
	ASSERT_EQ(user().ioctl(mfd, MEDIA_IOC_ENUM_LINKS, &le), 0);
	EXPECT_EQ(ld[0].sink.entity, entity["lenspath0"]);
	// Clearing ENABLED on an immutable link must be refused with -EINVAL.
	ld[0].flags = 0;
	EXPECT_EQ(user().ioctl(mfd, MEDIA_IOC_SETUP_LINK, &ld[0]), -EINVAL);

	// The sensor's subdevice node answers with its format.
	auto subdevs = user().glob("/dev/v4l-subdev*");
	ASSERT_EQ(subdevs.size(), 1u);
	// The only subdevice node is the sensor's, and its active format matches the capture default:
	// 1920 wide, SGRBG10.
	int sfd = user().open(subdevs[0], O_RDWR);
	struct v4l2_subdev_format sf = {};
	sf.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	ASSERT_EQ(user().ioctl(sfd, VIDIOC_SUBDEV_G_FMT, &sf), 0);
	EXPECT_EQ(sf.format.width, 1920u);
	EXPECT_EQ(sf.format.code, (u32)MEDIA_BUS_FMT_SGRBG10_1X10);
}

TEST_F(Lenspath, ASensorBoundAgainGetsAFreshNodeOnTheSameMediaDevice)
{
	start();
	TestSensor &s = sensor(0);
	int fd = open_video(0);
	set_format(fd, 4032, 3024);
	user().close(fd);

	// Unregistering removes the video and subdevice nodes but keeps the receiver's media device.
	s.unregister_async();
	EXPECT_EQ(video_node(0), "");
	EXPECT_EQ(media_nodes(0).size(), 1u);
	EXPECT_TRUE(user().glob("/dev/v4l-subdev*").empty());

	// Binding again creates a new video node on the same media device and logs the lane line a
	// second time. The 4032x3024 format set earlier is not kept; the node starts again at
	// 1920x1080 BA10.
	ASSERT_EQ(s.register_async(), 0);
	ASSERT_NE(video_node(0), "");
	EXPECT_EQ(media_nodes(0).size(), 1u);
	EXPECT_EQ(log_matching("on 4 lanes").size(), 2u);
	fd = open_video(0);
	struct v4l2_format g = {};
	g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &g), 0);
	EXPECT_EQ(g.fmt.pix.width, 1920u);
	EXPECT_EQ(g.fmt.pix.height, 1080u);
	EXPECT_EQ(fourcc(g.fmt.pix.pixelformat), "BA10");

	// Unloading the driver takes everything away.
	user().close(fd);
	// rmmod must leave no media or video node behind.
	ASSERT_EQ(vesk::rmmod("lenspath"), 0);
	EXPECT_TRUE(user().glob("/dev/media*").empty());
	EXPECT_TRUE(user().glob("/dev/video*").empty());
}

TEST_F(Lenspath, FramesArriveAsTheSensorSentThem)
{
	start();
	// A 640x480 sensor with a matching format and four queued buffers.
	TestSensor &s = sensor(0, {.width = 640, .height = 480});
	int fd = open_video(0);
	set_format(fd, 640, 480);
	Buffers b = request(fd, 4);
	ASSERT_EQ(streamon(fd), 0);
	uint64_t last_ts = 0;
	// Six frames from four buffers only work because each dequeued buffer is queued again at the
	// end of the loop.
	for (unsigned n = 0; n < 6; n++) {
		struct v4l2_buffer buf;
		ASSERT_EQ(dqbuf(fd, &buf), 0);
		SCOPED_TRACE("frame " + std::to_string(n));
		EXPECT_EQ(buf.flags & V4L2_BUF_FLAG_ERROR, 0u);
		EXPECT_EQ(buf.sequence, n);
		EXPECT_EQ(buf.bytesused, 640u * 480 * 2);
		EXPECT_EQ(buf.field, (u32)V4L2_FIELD_NONE);
		EXPECT_EQ(buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, (u32)V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
		// The timestamp is converted to nanoseconds; each must be strictly later than the previous
		// one.
		uint64_t ts = (uint64_t)buf.timestamp.tv_sec * 1000000000ULL + (uint64_t)buf.timestamp.tv_usec * 1000;
		EXPECT_GT(ts, last_ts);
		last_ts = ts;
		const uint8_t *p = b.maps[buf.index];
		unsigned bad = 0;
		for (u32 y = 0; y < 480; y++)
			for (u32 x = 0; x < 640; x++) {
				// Pixels are 16-bit little-endian words, compared with what the sensor's
				// transmitter sent for frame `n` at (x, y).
				uint16_t v = (uint16_t)(p[2 * (y * 640 + x)] | p[2 * (y * 640 + x) + 1] << 8);
				bad += v != s.tx.value(n, x, y);
			}
		EXPECT_EQ(bad, 0u);
		EXPECT_EQ(qbuf(fd, buf.index), 0);
	}
	EXPECT_EQ(streamoff(fd), 0);
	// The sensor must have seen exactly one start and one stop, and no error interrupts may have
	// been logged.
	EXPECT_EQ(s.stream_calls, (std::vector<int>{1, 0}));
	EXPECT_FALSE(s.tx.streaming());
	EXPECT_TRUE(log_matching("error interrupts").empty());
}

} // namespace
