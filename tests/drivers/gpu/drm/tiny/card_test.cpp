// The card the panel's attach builds, and what its panel pipe makes DECON0
// do: frames only when the picture changes, page flips completing at the
// frame start that took them, refused plane states, black when disabled.
#include "card_rig.h"
#include "of/of_tree.h"

#include <linux/of.h>

#include <cstring>

#include <drm/drm_vblank.h>

#include "fs/user.h"
#include "mm/phys_space.h"
#include "module/loader.h"

#include <algorithm>

namespace vesk::test {
namespace {

class Card : public CardRig {};

TEST_F(Card, PanelAttachBuildsTheCardWithTheConsoleAndDisplayPort)
{
	start();
	EXPECT_TRUE(log_has(std::string(DEV) + "[drm] Initialized exynos 1.0.0 for 19030000.decon on minor 0")) << dmesg();
	EXPECT_TRUE(log_has(std::string(DEV) + "[drm] fb0: exynosdrmfb frame buffer device"));
	EXPECT_TRUE(log_matching("DisplayPort").empty()) << "edgelink bound: DisplayPort without a word";
	User user;
	EXPECT_TRUE(user.exists("/dev/fb0"));
	EXPECT_EQ(user.read_file("/sys/class/drm/card0-DSI-1/dpms"), "On\n");
	EXPECT_TRUE(user.exists("/sys/class/drm/card0-DP-1"));
	EXPECT_EQ(u->resources().connectors.size(), 2u);
	EXPECT_EQ(u->resources().crtcs.size(), 2u);

	struct drm_version v = {};
	// Zeroed buffers, so the copied names end in a NUL for EXPECT_STREQ as long as they fit.
	char name[16] = {}, desc[64] = {};
	v.name = name;
	v.name_len = sizeof(name);
	v.desc = desc;
	v.desc_len = sizeof(desc);
	ASSERT_EQ(u->ioctl(DRM_IOCTL_VERSION, &v), 0);
	EXPECT_STREQ(name, "exynos");
	EXPECT_STREQ(desc, "Exynos 9820 DECON handover");

	struct drm_mode_get_plane p = {};
	uint32_t formats[4] = {};
	p.plane_id = plane;
	// There is room for four formats; the ioctl writes back how many the plane has, checked here
	// to be two.
	p.count_format_types = 4;
	p.format_type_ptr = (uintptr_t)formats;
	ASSERT_EQ(u->ioctl(DRM_IOCTL_MODE_GETPLANE, &p), 0);
	ASSERT_EQ(p.count_format_types, 2u);
	EXPECT_EQ(formats[0], (uint32_t)DRM_FORMAT_XRGB8888);
	EXPECT_EQ(formats[1], (uint32_t)DRM_FORMAT_ARGB8888);
	EXPECT_EQ(u->props(plane, DRM_MODE_OBJECT_PLANE).count("FB_DAMAGE_CLIPS"), 1u);
}

TEST_F(Card, SecondAttachIsRefused)
{
	start();
	// The panel is already attached, so a second mipi_dsi_attach on the same device is refused and
	// the card keeps its two CRTCs.
	EXPECT_EQ(mipi_dsi_attach(panel_dsi()), -EBUSY);
	EXPECT_EQ(u->resources().crtcs.size(), 2u);
}

TEST_F(Card, DetachUnplugsAndBlanksAndTheNextAttachIsRefused)
{
	start();
	DumbBuffer b = buffer(0x00c0ffee);
	ASSERT_EQ(show(b), 0);
	run_ms(100);
	ASSERT_EQ(shown(540, 1140), 0xc0ffeeu);
	ASSERT_EQ(shown(0, 0), 0xc0ffeeu);
	uint64_t f = frames();
	User user;
	// Unbinding the panel driver by device name runs its detach, which unplugs the card while this
	// fixture's file is still open.
	ASSERT_EQ(user.write_file("/sys/bus/mipi-dsi/drivers/frontpane/unbind", "19030000.decon.0"), 0);
	EXPECT_FALSE(user.exists("/dev/dri/card0"));
	EXPECT_FALSE(user.exists("/dev/fb0"));
	struct drm_mode_card_res res = {};
	EXPECT_EQ(u->ioctl(DRM_IOCTL_MODE_GETRESOURCES, &res), -ENODEV) << "an open file sees the unplug";

	// The outputs were shut down: a frame of black from the boot buffer
	// reached the panel before it went to sleep, and it holds that black.
	EXPECT_TRUE(out->panel().asleep());
	EXPECT_GE(frames(), f + 1);
	EXPECT_EQ(out->active_base_addr(), 0xf1000000u);
	EXPECT_EQ(shown(540, 1140), 0u);
	EXPECT_EQ(shown(0, 0), 0u);
	run_ms(200);
	// No frame follows the black one even after 200 ms, because the sleeping panel gives no TE.
	EXPECT_EQ(frames(), f + 1) << "asleep: no TE, no more frames";
	EXPECT_EQ(gf0(0x40), 0xf1000000u);

	// Rebinding probes the panel driver again; its attach fails with -EBUSY, so the bind write
	// fails and no card appears.
	EXPECT_NE(user.write_file("/sys/bus/mipi-dsi/drivers/frontpane/bind", "19030000.decon.0"), 0);
	EXPECT_TRUE(log_has("frontpane 19030000.decon.0: error -EBUSY: failed to attach to DSI host")) << dmesg();
	EXPECT_FALSE(user.exists("/dev/dri/card0"));
}

// The frame interrupt is taken by someone else: the build fails once, says
// so once, and the panel driver's probe fails with it.
handset::DisplayOutput *squatted;
// Installed on DECON0's frame interrupt before frontpane loads; it writes a DECON0 register
// through the model and claims every interrupt. squatted must be set before request_irq.
irqreturn_t squatter(int, void *)
{
	squatted->decon_regs().write(0x4c, 0x3010, 4);
	return IRQ_HANDLED;
}

TEST_F(Card, AFailedBuildIsReportedOnce)
{
	boot();
	squatted = dynamic_cast<handset::DisplayOutput *>(machine().model("decon0"));
	ASSERT_NE(squatted, nullptr);
	ASSERT_EQ(modprobe("scanhost"), 0);
	int irq = priv()->frame_irq;
	// Requested without IRQF_SHARED, so the driver's own request for this line fails; the log
	// shows that as -16 and frontpane's attach as -EBUSY.
	ASSERT_EQ(request_irq(irq, squatter, 0, "squatter", nullptr), 0);
	// Its return value is not checked: only the single failure report matters here.
	modprobe("frontpane");
	EXPECT_EQ(log_matching("DRM init failed").size(), 1u) << dmesg();
	EXPECT_TRUE(log_has(std::string(DEV) + "DRM init failed: -16"));
	EXPECT_TRUE(log_has("frontpane 19030000.decon.0: error -EBUSY: failed to attach to DSI host"));
	EXPECT_FALSE(User().exists("/dev/dri/card0"));
	// Freed here because the handler belongs to the test, not to any driver.
	free_irq(irq, nullptr);
}

TEST_F(Card, DebugfsDumpsTheRegistersWithoutAPrefix)
{
	start();
	std::string dump = User().read_file("/sys/kernel/debug/dri/0/decon_regs");
	// rfind with position 0 checks that the dump begins with the first register line, with no
	// prefix before it.
	EXPECT_EQ(dump.rfind("decon+0000 ", 0), 0u) << dump;
	EXPECT_NE(dump.find("\ndecon+0200 08e80438 "), std::string::npos);
	EXPECT_NE(dump.find("\nTE "), std::string::npos);
	EXPECT_NE(dump.find(" in 50 ms\n"), std::string::npos);
}

// With psr on the panel keeps its picture: frames go only for a change.
TEST_F(Card, IdlePictureSendsNoFrames)
{
	start();
	// psr is on by default, so over a second neither frames start nor the buffer is fetched.
	uint64_t f = frames(), fetches = out->buffer_fetches();
	run_ms(1000);
	EXPECT_EQ(frames(), f);
	EXPECT_EQ(out->buffer_fetches(), fetches);
	EXPECT_EQ(trigger(), 0x11u);
}

TEST_F(Card, DirtyFramebufferSendsExactlyTwoFrames)
{
	start();
	DumbBuffer b = buffer(0x00ff0000);
	ASSERT_EQ(show(b), 0);
	run_ms(100);
	uint64_t f = frames();
	// A 100x100 damage clip on the shown framebuffer counts as a change; 500 ms later exactly two
	// frames have started, and the trigger is back at its idle value.
	ASSERT_EQ(u->dirty(b.fb_id, {{0, 0, 100, 100}}), 0);
	run_ms(500);
	EXPECT_EQ(frames(), f + 2);
	EXPECT_EQ(trigger(), 0x11u) << "masked at the second frame start";
}

TEST_F(Card, FramesRunWhilePsrIsOffOrAVblankClientWaits)
{
	start();
	struct drm_crtc *c = &priv()->dsi_pipe.crtc;
	uint64_t f = frames();
	// A vblank reference keeps frames running even with psr on, and it must be paired with
	// drm_crtc_vblank_put.
	ASSERT_EQ(drm_crtc_vblank_get(c), 0);
	run_ms(1000);
	EXPECT_GE(frames(), f + 58);
	drm_crtc_vblank_put(c);
	// Lets 100 ms pass for the release to take effect before counting again.
	run_ms(100);
	f = frames();
	run_ms(500);
	EXPECT_EQ(frames(), f) << "masked once the client went";

	// With psr off, frames run without any vblank client, and the trigger register reads a
	// different value.
	set_psr(false);
	DumbBuffer b = buffer(0x0000ff00);
	ASSERT_EQ(show(b), 0);
	f = frames();
	run_ms(1000);
	EXPECT_GE(frames(), f + 58);
	EXPECT_EQ(trigger(), 0x01u);
}

TEST_F(Card, PageFlipCompletesAtTheFrameStartThatTookTheBuffer)
{
	start();
	DumbBuffer a = buffer(0x00ff0000), b = buffer(0x000000ff);
	ASSERT_EQ(show(a), 0);
	run_ms(100);
	uint64_t f = frames();

	uint32_t a_addr = gf0(0x40);
	// Flips with user data 42, which must come back in the completion event.
	ASSERT_EQ(u->page_flip(crtc, b.fb_id, 42), 0);
	drm_event_vblank ev = {};
	// The event arrives after exactly one more frame start, the one whose scanout address is the
	// new buffer's.
	ASSERT_TRUE(next_event(&ev, 100));
	EXPECT_EQ(ev.base.type, (uint32_t)DRM_EVENT_FLIP_COMPLETE);
	EXPECT_EQ(ev.user_data, 42u);
	EXPECT_EQ(frames(), f + 1);
	EXPECT_NE(gf0(0x40), a_addr);
	EXPECT_EQ(out->active_base_addr(), gf0(0x40)) << "the event waits for the frame that latched the buffer";

	run_ms(200);
	EXPECT_EQ(frames(), f + 2) << "the vblank went off after the event, the next frame start masked";
	EXPECT_EQ(shown(540, 1140), 0x0000ffu);
}

TEST_F(Card, AnEventOnACrtcOnlyCommitCompletesAtAFrameStart)
{
	start();
	DumbBuffer a = buffer(0x0000ff00);
	ASSERT_EQ(show(a), 0);
	run_ms(100);
	DrmUser::Atomic req;
	req.set(crtc, u->props(crtc, DRM_MODE_OBJECT_CRTC)["ACTIVE"], 1);
	// Only ACTIVE is set, and it is already 1, so no plane changes; the nonblocking commit's event
	// must still come and carry user data 7.
	ASSERT_EQ(u->commit(req, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK, 7), 0);
	drm_event_vblank ev = {};
	ASSERT_TRUE(next_event(&ev, 100));
	EXPECT_EQ(ev.user_data, 7u);
}

// The board's DisplayPort controller node taken away, disabled, or left with
// its PHY disabled, so that edgelink's probe waits for it and does not bind.
void change_edgelink_node(const char *what)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,edgelink");
	ASSERT_NE(np, nullptr);
	static const char disabled[] = "disabled";
	// Any other text, node_without_driver included, disables the PHY node and leaves the
	// controller node as it is.
	if (!strcmp(what, "no_node")) {
		vesk::of::unlink_node(np);
	} else if (!strcmp(what, "node_disabled")) {
		// sizeof counts the terminating NUL, which a device tree string property carries.
		vesk::of::set_property(np, "status", disabled, sizeof(disabled));
	} else {
		struct device_node *phy = of_find_compatible_node(nullptr, nullptr, "samsung,exynos9820-dp-phy");
		ASSERT_NE(phy, nullptr);
		vesk::of::set_property(phy, "status", disabled, sizeof(disabled));
		of_node_put(phy);
	}
	of_node_put(np);
}

struct DpCase {
	const char *what;
	bool warned;
};

class NoDisplayPort : public CardRig, public ::testing::WithParamInterface<DpCase> {};

TEST_P(NoDisplayPort, TheCardHasThePanelAlone)
{
	change_edgelink_node(GetParam().what);
	start();
	// Only the case with the controller node present and enabled warns; in the other two there is
	// no enabled node to wait for.
	EXPECT_EQ(log_has("scanhost 19030000.decon: [drm] DisplayPort controller not bound, no external output"),
		  GetParam().warned);
	EXPECT_TRUE(log_matching("no DisplayPort output").empty());
	EXPECT_EQ(u->resources().connectors.size(), 1u);
	EXPECT_EQ(u->resources().crtcs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Board, NoDisplayPort,
			 ::testing::Values(DpCase{"no_node", false}, DpCase{"node_disabled", false},
					   DpCase{"node_without_driver", true}),
			 [](const auto &info) { return std::string(info.param.what); });

struct PlaneCase {
	const char *what;
	uint32_t format, width, height, pitch; // pitch 0: the dumb buffer's
	long result;
	// in_con and src_size are what gf0's registers 0x08 and 0x10 must hold after an accepted
	// commit.
	uint32_t in_con, src_size;
};

class PlaneLimits : public CardRig, public ::testing::WithParamInterface<PlaneCase> {};

const PlaneCase plane_cases[] = {
	{"narrower_1079", DRM_FORMAT_XRGB8888, 1079, 2280, 0, -ENOSPC, 0, 0},
	{"xrgb8888", DRM_FORMAT_XRGB8888, 1080, 2280, 0, 0, 0x2001, 0x08e80438},
	{"argb8888", DRM_FORMAT_ARGB8888, 1080, 2280, 0, 0, 0x0001, 0x08e80438},
	{"wider_1088", DRM_FORMAT_XRGB8888, 1088, 2280, 0, 0, 0x2001, 0x08e80440},
	{"lower_2279", DRM_FORMAT_XRGB8888, 1080, 2279, 0, -EINVAL, 0, 0},
	{"pitch_4322", DRM_FORMAT_XRGB8888, 1080, 2280, 4322, -EINVAL, 0, 0},
};

TEST_P(PlaneLimits, CheckDecidesWhatReachesGf0)
{
	const PlaneCase &c = GetParam();
	start();
	uint32_t in_con = gf0(0x08), src_size = gf0(0x10);

	// A dumb buffer large enough for the odd pitch, with its own framebuffer.
	struct drm_mode_create_dumb d = {};
	// A nonzero pitch makes the dumb buffer 1088 pixels wide, 4352 bytes a row at 32 bpp, so a
	// 4322-byte pitch still fits inside it.
	d.width = c.pitch ? 1088 : c.width;
	d.height = c.height;
	d.bpp = 32;
	ASSERT_EQ(u->ioctl(DRM_IOCTL_MODE_CREATE_DUMB, &d), 0);
	struct drm_mode_fb_cmd2 fb = {};
	fb.width = c.width;
	fb.height = c.height;
	fb.pixel_format = c.format;
	fb.handles[0] = d.handle;
	fb.pitches[0] = c.pitch ? c.pitch : d.pitch;
	ASSERT_EQ(u->ioctl(DRM_IOCTL_MODE_ADDFB2, &fb), 0);

	// The 2279-high case shows only 2279 rows, so its source rectangle fits the framebuffer; the
	// check refuses it anyway.
	uint32_t h = std::min(c.height, 2280u);
	EXPECT_EQ(u->show(plane, crtc, fb.fb_id, 1080, h), c.result);
	// Any refused state must leave gf0's registers as they were after start.
	if (c.result) {
		EXPECT_EQ(gf0(0x08), in_con) << "nothing reaches the hardware";
		EXPECT_EQ(gf0(0x10), src_size);
		return;
	}
	EXPECT_EQ(gf0(0x08), c.in_con);
	EXPECT_EQ(gf0(0x10), c.src_size);
	EXPECT_EQ(gf0(0x18), 0x08e80438u) << "the image stays the panel's size";
}

INSTANTIATE_TEST_SUITE_P(Framebuffers, PlaneLimits, ::testing::ValuesIn(plane_cases),
			 [](const auto &info) { return std::string(info.param.what); });

// The plane must show the buffer from its top-left corner, and a plane on an
// inactive CRTC is not shown at all, so it is accepted and reaches nothing.
TEST_F(Card, PlaneFromAnOffsetIsRefusedAndAnInvisibleOneAccepted)
{
	start();
	uint32_t base = gf0(0x40);
	DumbBuffer big = buffer(0x00ffffff, DRM_FORMAT_XRGB8888, 1088, 2288);
	auto p = u->props(plane, DRM_MODE_OBJECT_PLANE);
	// Source coordinates are 16.16 fixed point, hence the shifts; the 1088x2288 buffer leaves room
	// for an 8-pixel offset.
	auto at = [&](uint32_t x, uint32_t y) {
		DrmUser::Atomic a;
		a.set(plane, p["FB_ID"], big.fb_id);
		a.set(plane, p["CRTC_ID"], crtc);
		a.set(plane, p["SRC_X"], (uint64_t)x << 16);
		a.set(plane, p["SRC_Y"], (uint64_t)y << 16);
		a.set(plane, p["SRC_W"], 1080ull << 16);
		a.set(plane, p["SRC_H"], 2280ull << 16);
		a.set(plane, p["CRTC_X"], 0);
		a.set(plane, p["CRTC_Y"], 0);
		a.set(plane, p["CRTC_W"], 1080);
		a.set(plane, p["CRTC_H"], 2280);
		return a;
	};
	EXPECT_EQ(u->commit(at(8, 0), 0), -EINVAL);
	EXPECT_EQ(u->commit(at(0, 8), 0), -EINVAL);
	EXPECT_EQ(gf0(0x40), base) << "nothing reaches the hardware";

	DrmUser::Atomic off = at(0, 0);
	// The same plane state with ACTIVE off is accepted, yet gf0 keeps the disable's scanout.
	off.set(crtc, u->props(crtc, DRM_MODE_OBJECT_CRTC)["ACTIVE"], 0);
	EXPECT_EQ(u->commit(off, DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
	EXPECT_EQ(gf0(0x08), 0x1u) << "the boot scanout's IN_CON, not the plane's";
	EXPECT_EQ(gf0(0x40), 0xf1000000u) << "the disable's black, not the plane";
	EXPECT_EQ(shown(540, 1140), 0u);
}

TEST_F(Card, DisabledPipeShowsBlackFromTheBootBuffer)
{
	start();
	DumbBuffer b = buffer(0x00ffffff);
	ASSERT_EQ(show(b), 0);
	run_ms(100);
	uint32_t card_addr = gf0(0x40);
	ASSERT_EQ(shown(10, 10), 0xffffffu);

	// set_active commits with ALLOW_MODESET because changing ACTIVE is a modeset.
	ASSERT_EQ(set_active(false), 0);
	EXPECT_EQ(shown(10, 10), 0u) << "black reached the panel before it slept";
	run_ms(200);
	EXPECT_EQ(gf0(0x40), 0xf1000000u);
	EXPECT_EQ(gf0(0x08), 0x1u) << "the boot scanout's IN_CON";
	EXPECT_EQ(gf0(0x10), 0x08e80438u);
	// Maps the whole 1080x2280 area at 4 bytes a pixel and checks that every byte is zero.
	const uint8_t *boot = phys().ram_ptr(0xf1000000, 1080 * 2280 * 4);
	ASSERT_NE(boot, nullptr);
	EXPECT_TRUE(std::all_of(boot, boot + 1080 * 2280 * 4, [](uint8_t v) { return v == 0; }));
	EXPECT_EQ(User().read_file("/sys/class/drm/card0-DSI-1/dpms"), "Off\n");
	EXPECT_TRUE(out->panel().asleep()) << "the panel sleeps with the CRTC off";

	// Enabling again brings the plane's buffer back with the commit's plane update.
	ASSERT_EQ(set_active(true), 0);
	run_ms(100);
	// The scanout address returns to the card buffer's, not the boot buffer's.
	EXPECT_EQ(gf0(0x40), card_addr);
	EXPECT_EQ(shown(10, 10), 0xffffffu);
}

TEST_F(Card, PanelShowsWhatUserSpaceDrew)
{
	start();
	DumbBuffer b = buffer(0);
	// Bands and a diagonal; the X byte carries junk, which must not matter.
	for (uint32_t y = 0; y < 2280; y++)
		for (uint32_t x = 0; x < 1080; x++)
			b.pixels[y * (b.pitch / 4) + x] =
				0x5a000000u | (x * 255 / 1079) << 16 | (y * 255 / 2279) << 8 | ((x + y) % 256);
	ASSERT_EQ(show(b), 0);
	run_ms(100);
	const hw::Picture &pic = out->panel().shown_picture();
	ASSERT_EQ(pic.width, 1080u);
	ASSERT_EQ(pic.height, 2280u);
	size_t wrong = 0;
	for (uint32_t y = 0; y < 2280; y++)
		for (uint32_t x = 0; x < 1080; x++)
			wrong += pic.pixel(x, y) != (b.pixels[y * (b.pitch / 4) + x] & 0xffffff);
	EXPECT_EQ(wrong, 0u);
}

} // namespace
} // namespace vesk::test
