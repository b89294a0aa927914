// The stand-in's V4L2 controls and videobuf2 core as a driver uses them:
// read-only controls, s_ctrl only on a change, a subdevice pad's link
// frequency, the core's reports of a driver that keeps buffers, a queue's
// poll, and v4l2-async's report of a subdevice left registered after unbind.
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <media/media-entity.h>
#include <media/v4l2-async.h>
#include <media/v4l2-device.h>
#include <media/v4l2-common.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-subdev.h>
#include <media/videobuf2-v4l2.h>

#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <vector>

namespace {

// Kernel fixture under a media name; every test here uses its take_bugs, dmesg and log_has.
class Media : public vesk::test::KernelTest {};

// Reset by the test before the writes it counts.
int s_ctrl_calls;

int count_s_ctrl(struct v4l2_ctrl *)
{
	s_ctrl_calls++;
	return 0;
}

// Only the exposure control uses these ops. The link frequency menu has no ops, so writes to it
// call nothing.
const struct v4l2_ctrl_ops counting_ops = {.s_ctrl = count_s_ctrl};

TEST_F(Media, ControlsRefuseReadOnlyWritesAndSetOnlyOnChange)
{
	struct v4l2_ctrl_handler hdl;
	v4l2_ctrl_handler_init(&hdl, 3);
	// Menu items: index 0 is 450 MHz and index 1 is 903.5 MHz. The menu has maximum and default
	// index 1.
	static const s64 freqs[] = {450000000, 903500000};
	struct v4l2_ctrl *lf = v4l2_ctrl_new_int_menu(&hdl, nullptr, V4L2_CID_LINK_FREQ, 1, 1, freqs);
	ASSERT_NE(lf, nullptr);
	// Made read-only after creation, so the write below is refused with -EACCES.
	lf->flags |= V4L2_CTRL_FLAG_READ_ONLY;
	// Range 4 to 1000, step 2, default 100.
	struct v4l2_ctrl *exp = v4l2_ctrl_new_std(&hdl, &counting_ops, V4L2_CID_EXPOSURE, 4, 1000, 2, 100);
	ASSERT_NE(exp, nullptr);
	ASSERT_EQ(hdl.error, 0);

	s_ctrl_calls = 0;
	struct v4l2_control c = {V4L2_CID_LINK_FREQ, 0};
	EXPECT_EQ(v4l2_s_ctrl(nullptr, &hdl, &c), -EACCES);
	c = {V4L2_CID_EXPOSURE, 100};
	// 100 is already the value, so the write succeeds without calling s_ctrl.
	EXPECT_EQ(v4l2_s_ctrl(nullptr, &hdl, &c), 0);
	EXPECT_EQ(s_ctrl_calls, 0);
	// The step grid starts at the minimum 4, so 201 lies halfway between 200 and 202 and rounds up
	// to 202. The value changed, so s_ctrl runs once and the rounded value is written back into c.
	c = {V4L2_CID_EXPOSURE, 201};
	EXPECT_EQ(v4l2_s_ctrl(nullptr, &hdl, &c), 0);
	EXPECT_EQ(s_ctrl_calls, 1);
	EXPECT_EQ(c.value, 202); // rounded to the step
	// Values out of range are clamped to the maximum, not refused.
	c = {V4L2_CID_EXPOSURE, 5000};
	EXPECT_EQ(v4l2_s_ctrl(nullptr, &hdl, &c), 0);
	EXPECT_EQ(c.value, 1000);
	EXPECT_EQ(v4l2_ctrl_g_ctrl(exp), 1000);

	struct v4l2_querymenu qm = {};
	qm.id = V4L2_CID_LINK_FREQ;
	qm.index = 1;
	// Looks up the menu item by index. Index 2 is past the maximum and is refused.
	ASSERT_EQ(v4l2_querymenu(&hdl, &qm), 0);
	EXPECT_EQ(qm.value, 903500000);
	qm.index = 2;
	EXPECT_EQ(v4l2_querymenu(&hdl, &qm), -EINVAL);
	// A second control of the same id is refused through the handler's error.
	EXPECT_EQ(v4l2_ctrl_new_std(&hdl, nullptr, V4L2_CID_EXPOSURE, 0, 1, 1, 0), nullptr);
	// The failed add records -EEXIST in the handler and returns null.
	EXPECT_EQ(hdl.error, -EEXIST);
	// Frees both controls.
	v4l2_ctrl_handler_free(&hdl);
}

// link_freq and pixel_rate say which controls the subdevice has; mul and div are passed to
// v4l2_get_link_freq.
struct LinkFreqCase {
	bool link_freq, pixel_rate;
	unsigned mul, div;
	s64 want;
};

class LinkFreq : public Media, public ::testing::WithParamInterface<LinkFreqCase> {};

TEST_P(LinkFreq, FromTheControlOrThePixelRate)
{
	const LinkFreqCase &c = GetParam();
	struct v4l2_subdev sd = {};
	struct media_pad pad = {};
	struct v4l2_ctrl_handler hdl;
	// The pad belongs to the subdevice's entity, which lets v4l2_get_link_freq reach
	// sd.ctrl_handler from the pad alone.
	v4l2_subdev_init(&sd, nullptr);
	pad.flags = MEDIA_PAD_FL_SOURCE;
	media_entity_pads_init(&sd.entity, 1, &pad);
	v4l2_ctrl_handler_init(&hdl, 2);
	static const s64 freqs[] = {1027000000};
	if (c.link_freq)
		v4l2_ctrl_new_int_menu(&hdl, nullptr, V4L2_CID_LINK_FREQ, 0, 0, freqs);
	if (c.pixel_rate)
		v4l2_ctrl_new_std(&hdl, nullptr, V4L2_CID_PIXEL_RATE, 1, 821600000, 1, 821600000);
	sd.ctrl_handler = &hdl;
	// When the link frequency control is present it wins, even with mul 0. Otherwise the result is
	// pixel_rate * mul / div, for example 821600000 * 10 / 8 = 1027000000. mul 0 with only the
	// rate, or no control at all, gives -ENOENT.
	EXPECT_EQ(v4l2_get_link_freq(&pad, c.mul, c.div), c.want);
	v4l2_ctrl_handler_free(&hdl);
}

// Named by index, as the cases carry no name.
INSTANTIATE_TEST_SUITE_P(Forms, LinkFreq,
			 ::testing::Values(LinkFreqCase{true, true, 10, 8, 1027000000},
					   LinkFreqCase{true, false, 0, 0, 1027000000},
					   LinkFreqCase{false, true, 10, 8, 1027000000},
					   LinkFreqCase{false, true, 0, 8, -ENOENT},
					   LinkFreqCase{false, false, 10, 8, -ENOENT}),
			 [](const ::testing::TestParamInfo<LinkFreqCase> &i) { return "case" + std::to_string(i.index); });

// A queue over plain kernel memory, whose driver can be told to keep buffers.
struct FakeDriver {
	// Buffers handed over by buf_queue and not yet returned, in the order they came.
	std::vector<struct vb2_buffer *> held;
	// Makes stop_streaming return without giving its buffers back.
	bool keep_at_stop = false;
	// Makes start_streaming fail after returning its buffers as ERROR rather than QUEUED.
	bool fail_start_as_error = false;
};

// Plain zeroed kernel memory per plane. put frees it, and the cookie is the pointer itself.
void *mem_alloc(struct vb2_buffer *, struct device *, unsigned long size)
{
	return kzalloc(size, GFP_KERNEL);
}

void mem_put(void *p)
{
	kfree(p);
}

void *mem_cookie(struct vb2_buffer *, void *p)
{
	return p;
}

const struct vb2_mem_ops plain_memops = {.alloc = mem_alloc, .put = mem_put, .cookie = mem_cookie};

// One plane of 4096 bytes; the buffer count asked for is left as it is.
int setup(struct vb2_queue *, unsigned int *, unsigned int *num_planes, unsigned int sizes[], struct device *[])
{
	*num_planes = 1;
	sizes[0] = 4096;
	return 0;
}

// The driver side of a qbuf while streaming: it only records the buffer.
void queue_buf(struct vb2_buffer *vb)
{
	static_cast<FakeDriver *>(vb2_get_drv_priv(vb->vb2_queue))->held.push_back(vb);
}

// On failure, hands every held buffer back as ERROR and returns -EIO, which is the pattern the
// core reports.
int start(struct vb2_queue *q, unsigned int)
{
	auto *d = static_cast<FakeDriver *>(vb2_get_drv_priv(q));
	if (!d->fail_start_as_error)
		return 0;
	for (auto *vb : d->held)
		vb2_buffer_done(vb, VB2_BUF_STATE_ERROR);
	d->held.clear();
	return -EIO;
}

// Gives every held buffer back as ERROR unless told to keep them; keeping them is what the core
// reports.
void stop(struct vb2_queue *q)
{
	auto *d = static_cast<FakeDriver *>(vb2_get_drv_priv(q));
	if (d->keep_at_stop)
		return;
	for (auto *vb : d->held)
		vb2_buffer_done(vb, VB2_BUF_STATE_ERROR);
	d->held.clear();
}

const struct vb2_ops fake_ops = {
	.queue_setup = setup,
	.start_streaming = start,
	.stop_streaming = stop,
	.buf_queue = queue_buf,
};

// One queue wired to FakeDriver through drv_priv; type picks capture or output.
struct QueueRig {
	FakeDriver drv;
	struct vb2_queue q = {};
	u32 type;
	explicit QueueRig(u32 t = V4L2_BUF_TYPE_VIDEO_CAPTURE) : type(t)
	{
		q.type = type;
		q.io_modes = VB2_MMAP;
		q.mem_ops = &plain_memops;
		q.ops = &fake_ops;
		q.drv_priv = &drv;
		q.buf_struct_size = sizeof(struct vb2_v4l2_buffer);
		// vb2 calls start_streaming only once this many buffers are queued.
		q.min_queued_buffers = 1;
	}
	// Requests two MMAP buffers and queues each one by index. The loop uses the count that reqbufs
	// returns.
	void queue_all()
	{
		struct v4l2_requestbuffers req = {};
		req.count = 2;
		req.type = type;
		req.memory = V4L2_MEMORY_MMAP;
		ASSERT_EQ(vb2_reqbufs(&q, &req), 0);
		for (unsigned i = 0; i < req.count; i++) {
			struct v4l2_buffer b = {};
			b.type = type;
			b.memory = V4L2_MEMORY_MMAP;
			b.index = i;
			ASSERT_EQ(vb2_qbuf(&q, nullptr, &b), 0);
		}
	}
};

TEST_F(Media, TheQueueReportsADriverThatKeepsBuffersAtStop)
{
	QueueRig rig;
	ASSERT_EQ(vb2_queue_init(&rig.q), 0);
	rig.queue_all();
	ASSERT_EQ(vb2_streamon(&rig.q, V4L2_BUF_TYPE_VIDEO_CAPTURE), 0);
	// Both queued buffers reached buf_queue at streamon.
	EXPECT_EQ(rig.drv.held.size(), 2u);
	rig.drv.keep_at_stop = true;
	// streamoff still succeeds; the kept buffers are only reported.
	EXPECT_EQ(vb2_streamoff(&rig.q, V4L2_BUF_TYPE_VIDEO_CAPTURE), 0);
	auto bugs = take_bugs("vb2");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "videobuf2: stop_streaming left 2 buffers with the driver");
	vb2_queue_release(&rig.q);
}

TEST_F(Media, TheQueueReportsAFailedStartThatDidNotRequeue)
{
	QueueRig rig;
	ASSERT_EQ(vb2_queue_init(&rig.q), 0);
	rig.queue_all();
	// Start fails after both buffers are queued and handed to the driver.
	rig.drv.fail_start_as_error = true;
	EXPECT_EQ(vb2_streamon(&rig.q, V4L2_BUF_TYPE_VIDEO_CAPTURE), -EIO);
	auto bugs = take_bugs("vb2");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "videobuf2: start_streaming failed and gave 2 buffers back as error instead of queued");
	// The buffers are queued again for the next start.
	struct v4l2_buffer b = {};
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	// The zeroed index asks for buffer 0. QUEUED shows the core put it back after the failed
	// start.
	ASSERT_EQ(vb2_querybuf(&rig.q, &b), 0);
	EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
	vb2_queue_release(&rig.q);
}

// A poll table as the poll system call fills it: the asked events and the queues named.
struct AskedPoll : poll_table {
	// Every wait queue the poll code passes to the table, in order.
	std::vector<wait_queue_head_t *> waits;
	explicit AskedPoll(__poll_t events)
	{
		// A captureless lambda, so it converts to the table's function pointer. The table passed
		// in is this AskedPoll, reached by a cast back.
		_qproc = [](struct file *, wait_queue_head_t *wq, poll_table *p) {
			static_cast<AskedPoll *>(p)->waits.push_back(wq);
		};
		// The events asked for, plus error and hang-up, which a poll always reports.
		_key = events | EPOLLERR | EPOLLHUP;
	}
};

// Polls once with a fresh table and returns the event mask. waits, if given, receives how many
// wait queues were registered.
__poll_t core_poll(struct vb2_queue *q, __poll_t events, size_t *waits = nullptr)
{
	AskedPoll pt(events);
	__poll_t r = vb2_core_poll(q, nullptr, &pt);
	if (waits)
		*waits = pt.waits.size();
	return r;
}

struct PollCase {
	const char *name;
	u32 type;
	__poll_t ready; // what a done buffer shows
	__poll_t other; // the direction the queue never reports
};

class QueuePoll : public Media, public ::testing::WithParamInterface<PollCase> {};

TEST_P(QueuePoll, ReportsTheQueuesDirectionOnceABufferIsDone)
{
	const PollCase &c = GetParam();
	// A capture or an output queue, as the case says.
	QueueRig rig(c.type);
	ASSERT_EQ(vb2_queue_init(&rig.q), 0);
	const __poll_t both = EPOLLIN | EPOLLOUT;
	// Not streaming: nothing can come back.
	EXPECT_EQ(core_poll(&rig.q, both), EPOLLERR);
	// Asked only for the other direction, the queue does not answer or wait.
	size_t waits = 9;
	// waits starts at 9, so a 0 shows it was written.
	EXPECT_EQ(core_poll(&rig.q, c.other, &waits), 0u);
	EXPECT_EQ(waits, 0u);

	struct v4l2_requestbuffers req = {};
	req.count = 2;
	req.type = c.type;
	req.memory = V4L2_MEMORY_MMAP;
	// Two buffers, none of them queued yet.
	ASSERT_EQ(vb2_reqbufs(&rig.q, &req), 0);
	ASSERT_EQ(vb2_streamon(&rig.q, (enum v4l2_buf_type)c.type), 0);
	// A capture queue with nothing queued waits for user space, not for the device.
	EXPECT_EQ(core_poll(&rig.q, both), rig.q.is_output ? 0u : EPOLLERR);

	struct v4l2_buffer b = {};
	b.type = c.type;
	b.memory = V4L2_MEMORY_MMAP;
	// Index 0 from the zeroed b. With streaming on, it goes straight to the driver.
	ASSERT_EQ(vb2_qbuf(&rig.q, nullptr, &b), 0);
	ASSERT_EQ(rig.drv.held.size(), 1u);
	// Asked both ways while the device holds the buffer, the poll shows no events yet.
	EXPECT_EQ(core_poll(&rig.q, both, &waits), 0u);
	EXPECT_EQ(waits, 1u) << "the poll sleeps on the queue's done list";

	// Completed as an error by hand, in place of the driver.
	vb2_buffer_done(rig.drv.held[0], VB2_BUF_STATE_ERROR);
	rig.drv.held.clear();
	EXPECT_EQ(core_poll(&rig.q, both), c.ready) << "a failed buffer is as ready as a done one";
	EXPECT_EQ(core_poll(&rig.q, c.other), 0u);
	// Non-blocking dequeue; the buffer is done, so it returns at once.
	EXPECT_EQ(vb2_dqbuf(&rig.q, &b, true), 0);
	EXPECT_EQ(core_poll(&rig.q, both), 0u) << "streaming on, with the buffer in user space";

	ASSERT_EQ(vb2_streamoff(&rig.q, (enum v4l2_buf_type)c.type), 0);
	// Stopped again, so EPOLLERR as before streaming.
	EXPECT_EQ(core_poll(&rig.q, both), EPOLLERR);
	vb2_queue_release(&rig.q);
}

INSTANTIATE_TEST_SUITE_P(
	Directions, QueuePoll,
	::testing::Values(PollCase{"capture", V4L2_BUF_TYPE_VIDEO_CAPTURE, EPOLLIN | EPOLLRDNORM, EPOLLOUT},
			  PollCase{"output", V4L2_BUF_TYPE_VIDEO_OUTPUT, EPOLLOUT | EPOLLWRNORM, EPOLLIN}),
	[](const auto &info) { return std::string(info.param.name); });

struct Size {
	u32 code;
	u32 width, height;
};

// Distance is |width - w| + |height - h|, and ties go to the later entry. 3024x1701 is 1008 + 567
// = 1575 from both sizes 2 and 3, so 3 wins. At 3024x1702, size 2 is 1574 against 1576. 4032x2646
// ties sizes 1 and 2 at 378, giving 2.
TEST_F(Media, NearestSizeIsTheSmallestDistanceAndTheLaterOnATie)
{
	const Size sizes[] = {{1, 4032, 3024}, {2, 4032, 2268}, {3, 2016, 1134}, {4, 1008, 756}};
	struct Case {
		s32 w, h;
		u32 want;
	};
	const Case cases[] = {{4032, 3024, 1}, {4000, 3000, 1}, {4032, 2646, 2}, {0, 0, 4},
			      {3024, 1701, 3}, {3024, 1702, 2}, {100000, 100000, 1}};
	for (const Case &c : cases) {
		// width and height are the field names the macro reads from each entry.
		const Size *s = v4l2_find_nearest_size(sizes, std::size(sizes), width, height, c.w, c.h);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->code, c.want) << c.w << "x" << c.h;
	}
	// No entries gives null.
	EXPECT_EQ(v4l2_find_nearest_size(sizes, 0, width, height, 1, 1), nullptr);
}

struct StreamRig {
	struct v4l2_subdev sd = {};
	struct media_pad pads[2] = {};
	std::vector<std::pair<int, u64>> calls; // +1 enable, -1 disable, with the mask
	// Whether enable_streams was called with the subdevice state's lock held.
	bool state_locked = false;
	// Returned by enable_streams, to make it fail.
	int refuse = 0;
};

// Lets the captureless pad callbacks find the test's rig.
StreamRig *stream_rig;

int rig_enable(struct v4l2_subdev *, struct v4l2_subdev_state *state, u32 pad, u64 mask)
{
	stream_rig->state_locked = state && mutex_is_locked(state->lock);
	// Pad in the high 32 bits, stream mask in the low: pad 1, stream 0 gives 1 << 32 | 1.
	stream_rig->calls.push_back({+1, mask | (u64)pad << 32});
	return stream_rig->refuse;
}

int rig_disable(struct v4l2_subdev *, struct v4l2_subdev_state *, u32 pad, u64 mask)
{
	stream_rig->calls.push_back({-1, mask | (u64)pad << 32});
	return 0;
}

TEST_F(Media, TheStreamHelperStartsStreamZeroOfTheSourcePadOnce)
{
	static const struct v4l2_subdev_pad_ops pad_ops = {
		.get_fmt = v4l2_subdev_get_fmt,
		.enable_streams = rig_enable,
		.disable_streams = rig_disable,
	};
	// s_stream goes through the helper, which turns it into an enable or disable of the source
	// pad's stream 0.
	static const struct v4l2_subdev_video_ops video_ops = {.s_stream = v4l2_subdev_s_stream_helper};
	static const struct v4l2_subdev_ops ops = {.video = &video_ops, .pad = &pad_ops};
	StreamRig rig;
	stream_rig = &rig;
	v4l2_subdev_init(&rig.sd, &ops);
	// A sink pad first: the helper looks for the source.
	rig.pads[0].flags = MEDIA_PAD_FL_SINK;
	rig.pads[1].flags = MEDIA_PAD_FL_SOURCE;
	ASSERT_EQ(media_entity_pads_init(&rig.sd.entity, 2, rig.pads), 0);
	// Finalizing gives the subdevice its active state, whose lock enable_streams is called under.
	ASSERT_EQ(v4l2_subdev_init_finalize(&rig.sd), 0);

	// The driver refuses: the error passes through and no stream is marked enabled.
	rig.refuse = -EIO;
	EXPECT_EQ(v4l2_subdev_call(&rig.sd, video, s_stream, 1), -EIO);
	EXPECT_EQ(rig.sd.enabled_streams, 0u);
	rig.refuse = 0;
	EXPECT_EQ(v4l2_subdev_call(&rig.sd, video, s_stream, 1), 0);
	EXPECT_TRUE(rig.state_locked);
	// Already enabled, so refused before reaching the driver; the call log shows only the two
	// enables.
	EXPECT_EQ(v4l2_subdev_call(&rig.sd, video, s_stream, 1), -EALREADY);
	EXPECT_EQ(v4l2_subdev_call(&rig.sd, video, s_stream, 0), 0);
	// Already disabled: -EALREADY without a driver call.
	EXPECT_EQ(v4l2_subdev_call(&rig.sd, video, s_stream, 0), -EALREADY);
	EXPECT_EQ(rig.calls, (std::vector<std::pair<int, u64>>{{+1, 1ull << 32 | 1}, {+1, 1ull << 32 | 1},
							       {-1, 1ull << 32 | 1}}));
	// Pad 0 is the sink, so enabling its streams is refused.
	EXPECT_EQ(v4l2_subdev_enable_streams(&rig.sd, 0, 1), -EINVAL);
	// Frees the state before the entity.
	v4l2_subdev_cleanup(&rig.sd);
	media_entity_cleanup(&rig.sd.entity);
}

// A sensor driver that registers its subdevice with v4l2-async at probe and,
// unless told to, forgets it at remove; a bridge's notifier may wait for it.
struct AsyncLeakCase {
	const char *name;
	// Whether a bridge notifier is registered and waiting for the sensor's fwnode.
	bool bridge_waits;
	// Whether remove unregisters the subdevice.
	bool unregisters;
};

struct AsyncLeakRig {
	struct fwnode_handle *fwnode = nullptr;
	bool unregisters = false;
	// Counts of the notifier's bound and unbind callbacks.
	int bound = 0, unbound = 0;
};

// Read by the probe, remove and notifier callbacks, which carry no pointer to the rig.
AsyncLeakRig *leak_rig;

int leaky_probe(struct platform_device *pdev)
{
	static const struct v4l2_subdev_ops ops = {};
	// devm memory is released when the device unbinds, after remove. A subdevice still registered
	// at that point is what the report is about.
	auto *sd = static_cast<struct v4l2_subdev *>(devm_kzalloc(&pdev->dev, sizeof(struct v4l2_subdev), GFP_KERNEL));
	if (!sd)
		return -ENOMEM;
	v4l2_subdev_init(sd, &ops);
	sd->dev = &pdev->dev;
	// The same fwnode the bridge's notifier matches on.
	sd->fwnode = leak_rig->fwnode;
	// The name the report quotes.
	strscpy(sd->name, "leaky 0-0010", sizeof(sd->name));
	platform_set_drvdata(pdev, sd);
	// Probe fails if registration fails.
	return v4l2_async_register_subdev(sd);
}

void leaky_remove(struct platform_device *pdev)
{
	// Otherwise the subdevice is left registered when its memory goes.
	if (leak_rig->unregisters)
		v4l2_async_unregister_subdev(static_cast<struct v4l2_subdev *>(platform_get_drvdata(pdev)));
}

// Its name matches the device registered in the test, so registering the driver probes it.
struct platform_driver leaky_driver = {
	.probe = leaky_probe,
	.remove = leaky_remove,
	.driver = {.name = "leaky-sensor"},
};

class AsyncLeak : public Media, public ::testing::WithParamInterface<AsyncLeakCase> {};

TEST_P(AsyncLeak, ASubdevLeftRegisteredAfterUnbindIsReportedAndUnregistered)
{
	const AsyncLeakCase &c = GetParam();
	ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
	struct device_node *np = of_find_node_by_path("/");
	ASSERT_NE(np, nullptr);
	AsyncLeakRig rig;
	// The root node's fwnode is the match key; the node reference is dropped at the end.
	rig.fwnode = of_fwnode_handle(np);
	rig.unregisters = c.unregisters;
	leak_rig = &rig;

	// Counts binds and unbinds through leak_rig.
	static const struct v4l2_async_notifier_operations nf_ops = {
		.bound = [](struct v4l2_async_notifier *, struct v4l2_subdev *, struct v4l2_async_connection *) {
			leak_rig->bound++;
			return 0;
		},
		.unbind = [](struct v4l2_async_notifier *, struct v4l2_subdev *,
			     struct v4l2_async_connection *) { leak_rig->unbound++; },
	};
	struct v4l2_device v4l2_dev = {};
	strscpy(v4l2_dev.name, "bridge", sizeof(v4l2_dev.name));
	ASSERT_EQ(v4l2_device_register(nullptr, &v4l2_dev), 0);
	struct v4l2_async_notifier nf = {};
	v4l2_async_nf_init(&nf, &v4l2_dev);
	nf.ops = &nf_ops;
	// Without a waiting notifier, the subdevice only waits on its own and never binds.
	if (c.bridge_waits) {
		ASSERT_FALSE(IS_ERR(__v4l2_async_nf_add_fwnode(&nf, rig.fwnode, sizeof(struct v4l2_async_connection))));
		ASSERT_EQ(v4l2_async_nf_register(&nf), 0);
	}

	struct platform_device *pdev = platform_device_register_simple("leaky-sensor", -1, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pdev));
	// The device is already present, so registering the driver probes it at once.
	ASSERT_EQ(platform_driver_register(&leaky_driver), 0);
	// Probe ran and stored the subdevice.
	ASSERT_NE(platform_get_drvdata(pdev), nullptr);
	EXPECT_EQ(rig.bound, c.bridge_waits ? 1 : 0);

	// Unbinds the sensor, which runs leaky_remove.
	platform_driver_unregister(&leaky_driver);
	auto bugs = take_bugs("leak");
	if (c.unregisters) {
		EXPECT_TRUE(bugs.empty()) << dmesg();
	} else {
		ASSERT_EQ(bugs.size(), 1u) << dmesg();
		EXPECT_EQ(bugs[0].text,
			  "leaky-sensor leaky-sensor: subdev leaky 0-0010 left registered with v4l2-async after unbind");
		// The report also went to the kernel log.
		EXPECT_TRUE(log_has(bugs[0].text)) << dmesg();
	}
	// Unbound from the bridge before its memory went, whoever unregistered it.
	EXPECT_EQ(rig.unbound, rig.bound);
	// No subdevice stays on the bridge's list.
	EXPECT_TRUE(list_empty(&v4l2_dev.subdevs));

	// The lists hold nothing of the freed subdevice: a new one binds again.
	ASSERT_EQ(platform_driver_register(&leaky_driver), 0);
	// A bridge that waits binds a second time.
	EXPECT_EQ(rig.bound, c.bridge_waits ? 2 : 0);
	// The second unbind unregisters properly, so no report follows.
	rig.unregisters = true;
	platform_driver_unregister(&leaky_driver);
	EXPECT_TRUE(take_bugs("leak").empty());

	// Teardown runs in the reverse order of setup.
	platform_device_unregister(pdev);
	v4l2_async_nf_unregister(&nf);
	v4l2_async_nf_cleanup(&nf);
	v4l2_device_unregister(&v4l2_dev);
	// Drops the reference taken by of_find_node_by_path.
	of_node_put(np);
}

INSTANTIATE_TEST_SUITE_P(Media, AsyncLeak,
			 ::testing::Values(AsyncLeakCase{"waiting_subdev_forgotten", false, false},
					   AsyncLeakCase{"bound_subdev_forgotten", true, false},
					   AsyncLeakCase{"bound_subdev_unregistered", true, true}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
