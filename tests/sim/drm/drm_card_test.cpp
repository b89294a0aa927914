// The card as its driver and user space see it: the fbdev console's first
// commit, commit order, page flips and their events, vblank references,
// refused states, dumb buffers, dirty rectangles and unplug.
#include <drm/drm_atomic_helper.h>
#include <drm/drm_crtc.h>
#include <drm/drm_vblank.h>
#include <linux/delay.h>

#include "drm_user.h"
#include "fs/user.h"
#include "drm/drm_internal.h"
#include "mm/phys_space.h"
#include "test_card.h"

#include <algorithm>

namespace {

using vesk::test::card_trace;
using vesk::test::DrmCardTest;
using vesk::test::DrmUser;
using vesk::test::DumbBuffer;

using Calls = std::vector<std::string>;

// A client on card0 with atomic enabled, holding the first CRTC, plane and connector ids. at(0)
// throws std::out_of_range if the card lists none.
struct Card {
	DrmUser u;
	uint32_t crtc = 0, plane = 0, connector = 0;
	Card()
	{
		// The atomic cap must come before resources(): it implies universal planes, so the plane
		// list includes the primary plane that show() drives.
		u.set_cap(DRM_CLIENT_CAP_ATOMIC, 1);
		auto r = u.resources();
		crtc = r.crtcs.at(0);
		plane = r.planes.at(0);
		connector = r.connectors.at(0);
	}
};

TEST_F(DrmCardTest, FbdevFirstCommitUpdatesThePlaneBeforeEnablingThePipe)
{
	const Calls expected = {"pipe-update", "panel-prepare", "pipe-enable", "panel-enable"};
	Calls seen;
	// vblank-on and vblank-off entries are dropped, so only the order of the pipeline and panel
	// steps is compared.
	for (const auto &c : card_trace().calls)
		if (c != "vblank-on" && c != "vblank-off")
			seen.push_back(c);
	EXPECT_EQ(seen, expected);
	/* The backlight came on with the panel, at its set brightness. */
	EXPECT_EQ(card_trace().brightness, std::vector<int>{127});
	EXPECT_TRUE(log_has("vtest-card vtest-card: [drm] Initialized vtest 1.0.0 for vtest-card on minor 0")) << dmesg();
	EXPECT_TRUE(log_has("vtest-card vtest-card: [drm] fb0: vtestdrmfb frame buffer device"));
	vesk::User user;
	EXPECT_TRUE(user.exists("/dev/fb0"));
	EXPECT_TRUE(user.exists("/sys/class/drm/card0"));
	// 226 is the DRM character major, and minor 0 is card0.
	EXPECT_EQ(user.read_file("/sys/class/drm/card0/dev"), "226:0\n");
}

TEST_F(DrmCardTest, PanelConnectorIsDsi1WithTheFixedModeAndDpmsOn)
{
	Card c;
	struct drm_mode_get_connector info = {};
	auto modes = c.u.modes(c.connector, &info);
	ASSERT_EQ(modes.size(), 1u);
	EXPECT_STREQ(modes[0].name, "1080x2280");
	EXPECT_EQ(modes[0].vrefresh, 60u);
	EXPECT_EQ(info.connector_type, (uint32_t)DRM_MODE_CONNECTOR_DSI);
	EXPECT_EQ(info.connector_type_id, 1u);
	EXPECT_EQ(info.mm_width, 63u);
	EXPECT_EQ(info.mm_height, 133u);
	EXPECT_EQ(info.connection, 1u);
	EXPECT_EQ(c.u.user.read_file("/sys/class/drm/card0-DSI-1/dpms"), "On\n");
	EXPECT_EQ(c.u.user.read_file("/sys/class/drm/card0-DSI-1/status"), "connected\n");
	EXPECT_EQ(c.u.user.glob("/sys/class/drm/card*-DSI-*/dpms"),
		  std::vector<std::string>{"/sys/class/drm/card0-DSI-1/dpms"});
}

TEST_F(DrmCardTest, ShutdownRunsThePanelSequenceBackwardsAndDpmsReadsOff)
{
	// calls_since(mark) returns only the calls recorded after this index, which leaves out the
	// fixture's first commit.
	size_t mark = card_trace().calls.size();
	drm_atomic_helper_shutdown(&card->drm);
	Calls seen;
	for (const auto &c : calls_since(mark))
		if (c != "vblank-on" && c != "vblank-off")
			seen.push_back(c);
	// Shutdown runs the panel steps in the reverse of the first commit, and the final plane update
	// comes after the pipe is off.
	EXPECT_EQ(seen, (Calls{"panel-disable", "pipe-disable", "panel-unprepare", "pipe-update"}));
	EXPECT_EQ(card_trace().brightness.back(), 0);
	vesk::User user;
	EXPECT_EQ(user.read_file("/sys/class/drm/card0-DSI-1/dpms"), "Off\n");
}

TEST_F(DrmCardTest, PageFlipEventArrivesAtTheNextFrameStart)
{
	Card c;
	DumbBuffer a, b;
	ASSERT_EQ(c.u.create_buffer(1080, 2280, DRM_FORMAT_XRGB8888, 0xff0000, &a), 0);
	ASSERT_EQ(c.u.create_buffer(1080, 2280, DRM_FORMAT_XRGB8888, 0x00ff00, &b), 0);
	ASSERT_EQ(c.u.show(c.plane, c.crtc, a.fb_id, 1080, 2280), 0);

	// The count is read before the flip; the event's sequence must be exactly one more, so the
	// flip completes at the very next frame start.
	u64 before = drm_crtc_vblank_count(&card->pipe.crtc);
	ASSERT_EQ(c.u.page_flip(c.crtc, b.fb_id, 0x1234), 0);
	drm_event_vblank ev = {};
	// The file is opened O_NONBLOCK, so with no event queued read returns -EAGAIN instead of
	// blocking.
	EXPECT_EQ(c.u.read_event(&ev), -EAGAIN) << "no event before the frame start";
	/* A second flip while the first is pending is refused. */
	EXPECT_EQ(c.u.page_flip(c.crtc, a.fb_id, 1), -EBUSY);

	ASSERT_EQ(c.u.user.poll(c.u.fd, EPOLLIN, 100), (long)EPOLLIN);
	ASSERT_EQ(c.u.read_event(&ev), (long)sizeof(ev));
	EXPECT_EQ(ev.base.type, (uint32_t)DRM_EVENT_FLIP_COMPLETE);
	EXPECT_EQ(ev.base.length, sizeof(ev));
	EXPECT_EQ(ev.user_data, 0x1234u);
	EXPECT_EQ(ev.crtc_id, c.crtc);
	EXPECT_EQ(ev.sequence, (uint32_t)before + 1);
	// After the flip completes, the plane's state points at buffer b.
	EXPECT_EQ(card->pipe.plane.state->fb->base.id, b.fb_id);
}

TEST_F(DrmCardTest, AtomicCommitWithEventIsReadFromTheFile)
{
	Card c;
	DumbBuffer a;
	ASSERT_EQ(c.u.create_buffer(1080, 2280, DRM_FORMAT_ARGB8888, 0, &a), 0);
	// NONBLOCK returns before the commit lands, and PAGE_FLIP_EVENT queues a completion event that
	// the poll then waits for.
	ASSERT_EQ(c.u.show(c.plane, c.crtc, a.fb_id, 1080, 2280, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK), 0);
	drm_event_vblank ev = {};
	ASSERT_EQ(c.u.user.poll(c.u.fd, EPOLLIN, 100), (long)EPOLLIN);
	ASSERT_EQ(c.u.read_event(&ev), (long)sizeof(ev));
	EXPECT_EQ(ev.base.type, (uint32_t)DRM_EVENT_FLIP_COMPLETE);
}

// A buffer size that the driver must refuse, and the error that both the commit and the test-only
// check must return.
struct Refused {
	const char *what;
	uint32_t width, height;
	long expect;
};

class DrmRefusedState : public DrmCardTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(DrmRefusedState, CheckRefusesAndNothingChanges)
{
	const Refused &r = GetParam();
	Card c;
	DumbBuffer a;
	ASSERT_EQ(c.u.create_buffer(r.width, r.height, DRM_FORMAT_XRGB8888, 0, &a), 0);
	// The framebuffer the fbdev console's commit left on the plane, used to check that nothing
	// replaced it.
	uint32_t shown = card->pipe.plane.state->fb->base.id;
	size_t updates = std::count(card_trace().calls.begin(), card_trace().calls.end(), "pipe-update");
	// Width and height are clamped to the 1080x2280 mode, so the plane's rectangle is always legal
	// and the buffer's own size is what gets refused.
	EXPECT_EQ(c.u.show(c.plane, c.crtc, a.fb_id, std::min(r.width, 1080u), std::min(r.height, 2280u)), r.expect);
	EXPECT_EQ(c.u.show(c.plane, c.crtc, a.fb_id, std::min(r.width, 1080u), std::min(r.height, 2280u),
			   DRM_MODE_ATOMIC_TEST_ONLY), r.expect);
	EXPECT_EQ(card->pipe.plane.state->fb->base.id, shown);
	// No pipe-update entry was added, so a refused state never reached the hardware path.
	EXPECT_EQ(std::count(card_trace().calls.begin(), card_trace().calls.end(), "pipe-update"), (long)updates);
}

// The `what` strings contain spaces and are not valid test names, so cases are named by index.
INSTANTIATE_TEST_SUITE_P(Cases, DrmRefusedState,
			 ::testing::Values(Refused{"narrower than the driver takes", 1000, 2280, -EINVAL},
					   Refused{"smaller than the mode", 1080, 2000, -EINVAL}),
			 [](const auto &info) { return std::to_string(info.index); });

TEST_F(DrmCardTest, DumbBufferIsMappedAndScannedOutBelow4G)
{
	Card c;
	DumbBuffer a;
	// A width of 1088 gives a pitch of 1088 * 4 = 4352 bytes with no extra padding, and at least
	// 4352 * 2280 = 9922560 bytes.
	ASSERT_EQ(c.u.create_buffer(1088, 2280, DRM_FORMAT_XRGB8888, 0x00abcdef, &a), 0);
	EXPECT_EQ(a.pitch, 1088u * 4);
	EXPECT_GE(a.size, 1088ull * 4 * 2280);
	ASSERT_EQ(c.u.show(c.plane, c.crtc, a.fb_id, 1080, 2280), 0);
	dma_addr_t bus = card_trace().scanout;
	ASSERT_NE(bus, 0u);
	// The whole buffer, not only its start, must lie below 4 GiB.
	EXPECT_LT(bus + a.size, 1ull << 32);
	a.pixels[1] = 0x11223344;
	uint8_t px[8];
	// Pixel words are stored little-endian. Colour 0x00abcdef puts 0xef in byte 0, and the write
	// of 0x11223344 to pixel 1 shows up at bytes 4 to 7, which proves the mapping and the scanout
	// address share the same memory.
	ASSERT_TRUE(vesk::phys().read(bus, px));
	EXPECT_EQ(px[0], 0xef);
	EXPECT_EQ(px[4], 0x44);
	EXPECT_EQ(px[7], 0x11);
}

TEST_F(DrmCardTest, MappingNeedsAHandleOfTheCaller)
{
	Card c;
	struct drm_mode_create_dumb cd = {};
	cd.width = 640;
	cd.height = 480;
	cd.bpp = 32;
	ASSERT_EQ(c.u.ioctl(DRM_IOCTL_MODE_CREATE_DUMB, &cd), 0);
	struct drm_mode_map_dumb m = {};
	m.handle = cd.handle;
	ASSERT_EQ(c.u.ioctl(DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
	DrmUser other;
	void *addr = nullptr;
	// The map offset is only usable from the file that owns the handle; another open file gets
	// -EACCES.
	EXPECT_EQ(other.user.mmap(other.fd, cd.size, PROT_READ, (loff_t)m.offset, &addr), -EACCES);
	m.handle = 999;
	// Handle 999 was never created on this file, so MAP_DUMB gives -ENOENT.
	EXPECT_EQ(c.u.ioctl(DRM_IOCTL_MODE_MAP_DUMB, &m), -ENOENT);
}

TEST_F(DrmCardTest, DirtyFbBecomesACommitWithItsDamageClips)
{
	Card c;
	DumbBuffer a;
	ASSERT_EQ(c.u.create_buffer(1080, 2280, DRM_FORMAT_XRGB8888, 0, &a), 0);
	ASSERT_EQ(c.u.show(c.plane, c.crtc, a.fb_id, 1080, 2280), 0);
	size_t mark = card_trace().damage.size();
	// drm_clip_rect is x1, y1, x2, y2. Both rectangles must reach the commit as one damage list,
	// in order.
	ASSERT_EQ(c.u.dirty(a.fb_id, {{0, 0, 10, 10}, {100, 200, 300, 400}}), 0);
	ASSERT_EQ(card_trace().damage.size(), mark + 1);
	const auto &d = card_trace().damage.back();
	ASSERT_EQ(d.size(), 2u);
	EXPECT_EQ((std::vector<int>{d[0].x1, d[0].y1, d[0].x2, d[0].y2}), (std::vector<int>{0, 0, 10, 10}));
	EXPECT_EQ((std::vector<int>{d[1].x1, d[1].y1, d[1].x2, d[1].y2}), (std::vector<int>{100, 200, 300, 400}));
	/* Without clips the whole plane is damaged. */
	ASSERT_EQ(c.u.dirty(a.fb_id, {}), 0);
	ASSERT_EQ(card_trace().damage.back().size(), 1u);
	EXPECT_EQ(card_trace().damage.back()[0].x2, 1080);
	EXPECT_EQ(card_trace().damage.back()[0].y2, 2280);
}

TEST_F(DrmCardTest, FbdevWriteBecomesADamagedCommitOfTheWrittenLines)
{
	vesk::User user;
	int fd = user.open("/dev/fb0", O_RDWR);
	ASSERT_GE(fd, 0);
	size_t mark = card_trace().damage.size();
	const uint32_t pitch = 1080 * 4;
	ASSERT_EQ(user.lseek(fd, 10 * pitch + 8, SEEK_SET), (loff_t)(10 * pitch + 8));
	std::vector<char> bytes(pitch, 0x55);
	ASSERT_EQ(user.write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	// The damaged commit is not issued inside write(); simulated time must pass before it shows
	// up.
	run_ms(50);
	ASSERT_EQ(card_trace().damage.size(), mark + 1);
	const auto &d = card_trace().damage.back();
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ((std::vector<int>{d[0].x1, d[0].y1, d[0].x2, d[0].y2}), (std::vector<int>{0, 10, 1080, 12}));
	user.close(fd);
}

TEST_F(DrmCardTest, VblankReferenceWithImmediateDisableEndsAtTheNextFrame)
{
	// Waiting 100 ms lets the fbdev commit's vblank reference run out, so the interrupt starts
	// off.
	run_ms(100); /* the first commit's vblank user is gone */
	ASSERT_FALSE(card->frames_on);
	struct drm_crtc *crtc = &card->pipe.crtc;
	ASSERT_EQ(drm_crtc_vblank_get(crtc), 0);
	EXPECT_TRUE(card->frames_on);
	run_ms(40);
	u64 seen = drm_crtc_vblank_count(crtc);
	// 40 ms at the 60 Hz mode covers at least two frame starts of about 16.7 ms each.
	EXPECT_GE(seen, 2u);
	drm_crtc_vblank_put(crtc);
	EXPECT_TRUE(card->frames_on) << "the interrupt stays on until the next frame start";
	// 20 ms is longer than one frame, so the next frame start has passed and frames are off again.
	run_ms(20);
	EXPECT_FALSE(card->frames_on);
	EXPECT_EQ(card_trace().calls.back(), "vblank-off");
}

TEST_F(DrmCardTest, VblankWithOffDelayStaysOnForTheDelay)
{
	struct drm_crtc *crtc = &card->pipe.crtc;
	// Delayed disable with 5000 ms: frames stay on at 4900 ms after the put and are off by 5100
	// ms.
	const struct drm_vblank_crtc_config config = {.offdelay_ms = 5000, .disable_immediate = false};
	drm_crtc_vblank_on_config(crtc, &config);
	run_ms(100);
	ASSERT_EQ(drm_crtc_vblank_get(crtc), 0);
	drm_crtc_vblank_put(crtc);
	run_ms(4900);
	EXPECT_TRUE(card->frames_on);
	run_ms(200);
	EXPECT_FALSE(card->frames_on);
}

TEST_F(DrmCardTest, VblankGetFailsWhileTheCrtcIsOff)
{
	drm_atomic_helper_shutdown(&card->drm);
	// After shutdown the CRTC is disabled, so a vblank reference is refused with -EINVAL.
	EXPECT_EQ(drm_crtc_vblank_get(&card->pipe.crtc), -EINVAL);
}

TEST_F(DrmCardTest, UnplugMakesOpenFilesFailWithEnodev)
{
	Card c;
	vesk::User &user = c.u.user;
	// The file opened before unbind stays open but now fails with -ENODEV. The device nodes are
	// gone, so a new open gets -ENOENT.
	unbind();
	struct drm_mode_card_res res = {};
	EXPECT_EQ(c.u.ioctl(DRM_IOCTL_MODE_GETRESOURCES, &res), -ENODEV);
	EXPECT_FALSE(user.exists("/dev/dri/card0"));
	EXPECT_FALSE(user.exists("/sys/class/drm/card0-DSI-1"));
	EXPECT_FALSE(user.exists("/dev/fb0"));
	EXPECT_EQ(user.open("/dev/dri/card0", O_RDWR), -ENOENT);
}

TEST_F(DrmCardTest, DebugfsFileAndApertureRemoval)
{
	vesk::User user;
	// rfind(s, 0) == 0 is a prefix test: the file's text starts with "frames ".
	EXPECT_EQ(user.read_file("/sys/kernel/debug/dri/0/frames").rfind("frames ", 0), 0u);
	auto &removed = vesk::Kernel::get().area<vesk::drm::DrmArea>().removed_apertures;
	// The size 0x964b00 is 9849600 bytes, which is 1080 * 2280 * 4, one 32-bit frame at the
	// panel's mode.
	EXPECT_EQ(removed, std::vector<std::string>{"vtest 0xf1000000 0x964b00"});
}

} // namespace
