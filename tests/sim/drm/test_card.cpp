/*
 * Builds a DRM driver on a platform device for the tests and records in one file-wide CardTrace
 * what the kernel asks of it. DrmCardTest::SetUp registers the platform driver and a device.
 * card_probe then wires a panel with a backlight behind a panel bridge to a simple display pipe
 * and publishes the card through card_ptr. card_remove, reached through unbind, takes it down
 * again. Pipe, panel and backlight callbacks append to the trace, and a timer stands in for
 * scan-out, driving vblank handling only while frames_on is set.
 */
#include "test_card.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_client_setup.h>
#include <drm/drm_damage_helper.h>
#include <drm/drm_debugfs.h>
#include <drm/drm_drv.h>
#include <drm/drm_fb_dma_helper.h>
#include <drm/drm_fbdev_dma.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_gem_dma_helper.h>
#include <drm/drm_gem_framebuffer_helper.h>
#include <drm/drm_managed.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_vblank.h>
#include <linux/aperture.h>
#include <linux/delay.h>
#include <linux/jiffies.h>

namespace vesk::test {

namespace {

// Shared by every callback and reset by SetUp, so each test sees only its own calls.
CardTrace trace;
// Set only after card_probe has registered the device and cleared by card_remove, so null means no
// bound card.
test_card *card_ptr;

void note(const std::string &s)
{
	trace.calls.push_back(s);
}

// 1086 × 2299 total pixels at 149802 kHz make a frame of about 16.67 ms, roughly 60 Hz; this is
// the only mode the panel reports.
const struct drm_display_mode panel_mode = {
	.clock = 149802,
	.hdisplay = 1080,
	.hsync_start = 1082,
	.hsync_end = 1084,
	.htotal = 1086,
	.vdisplay = 2280,
	.vsync_start = 2283,
	.vsync_end = 2284,
	.vtotal = 2299,
	.width_mm = 63,
	.height_mm = 133,
	.type = DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED,
};

test_card *card_of_panel(struct drm_panel *p)
{
	return container_of(p, test_card, panel);
}

int panel_prepare(struct drm_panel *) { return note("panel-prepare"), 0; }
int panel_enable(struct drm_panel *) { return note("panel-enable"), 0; }
int panel_disable(struct drm_panel *) { return note("panel-disable"), 0; }
int panel_unprepare(struct drm_panel *) { return note("panel-unprepare"), 0; }
// drm_connector_helper_get_modes_fixed adds a copy of panel_mode and returns how many modes it
// added.
int panel_get_modes(struct drm_panel *p, struct drm_connector *connector)
{
	(void)card_of_panel(p);
	return drm_connector_helper_get_modes_fixed(connector, &panel_mode);
}

const struct drm_panel_funcs panel_funcs = {
	.prepare = panel_prepare,
	.enable = panel_enable,
	.disable = panel_disable,
	.unprepare = panel_unprepare,
	.get_modes = panel_get_modes,
};

int bl_update_status(struct backlight_device *bd)
{
	// backlight_get_brightness gives 0 while the backlight is blanked or powered down, so the list
	// holds the level actually lit, not just the one requested.
	trace.brightness.push_back(backlight_get_brightness(bd));
	return 0;
}

const struct backlight_ops bl_ops = {
	.update_status = bl_update_status,
};

/* The fake CRTC: a frame start every 16 ms while vblank interrupts are on. */
void frame_start(struct timer_list *t)
{
	test_card *c = container_of(t, test_card, frame_timer);
	if (!c->frames_on)
		return;
	// frames counts only the ticks that ran with frames_on set; the debugfs file "frames" prints
	// it.
	c->frames++;
	drm_crtc_handle_vblank(&c->pipe.crtc);
	// drm_crtc_handle_vblank may turn vblank off through pipe_disable_vblank, so frames_on is
	// checked again to keep the timer from being re-armed after that.
	if (c->frames_on)
		mod_timer(&c->frame_timer, jiffies + msecs_to_jiffies(16));
}

void pipe_enable(struct drm_simple_display_pipe *pipe, struct drm_crtc_state *, struct drm_plane_state *)
{
	note("pipe-enable");
	// disable_immediate lets the vblank core turn interrupts, and with them the timer, off as soon
	// as the last reference drops.
	const struct drm_vblank_crtc_config config = {.offdelay_ms = 5000, .disable_immediate = true};
	drm_crtc_vblank_on_config(&pipe->crtc, &config);
}

void pipe_disable(struct drm_simple_display_pipe *pipe)
{
	note("pipe-disable");
	drm_crtc_vblank_off(&pipe->crtc);
}

int pipe_check(struct drm_simple_display_pipe *, struct drm_plane_state *plane_state, struct drm_crtc_state *)
{
	trace.check_calls++;
	// Framebuffers narrower than the 1080-pixel panel are refused, which lets a test make a commit
	// fail its check; a plane with no framebuffer passes.
	if (plane_state->fb && plane_state->fb->width < 1080)
		return -EINVAL;
	return 0;
}

void pipe_update(struct drm_simple_display_pipe *pipe, struct drm_plane_state *old_state)
{
	struct drm_plane_state *state = pipe->plane.state;
	struct drm_crtc *crtc = &pipe->crtc;
	note("pipe-update");
	// The address is recorded only for a visible plane with a framebuffer; otherwise the previous
	// value stays.
	if (state->fb && state->visible)
		trace.scanout = drm_fb_dma_get_gem_addr(state->fb, state, 0);
	std::vector<drm_rect> rects;
	struct drm_atomic_helper_damage_iter iter;
	struct drm_rect r;
	// One damage list is pushed per update, even an empty one, so trace.damage lines up with the
	// pipe-update entries.
	drm_atomic_helper_damage_iter_init(&iter, old_state, state);
	drm_atomic_for_each_plane_damage(&iter, &r)
		rects.push_back(r);
	trace.damage.push_back(rects);

	struct drm_pending_vblank_event *event = crtc->state->event;
	if (!event)
		return;
	// Taking the event out of the CRTC state makes this function its owner, so the atomic helper
	// does not send it again.
	crtc->state->event = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&crtc->dev->event_lock, flags);
	// With a vblank reference, the event is armed and goes out at the next frame start raised by
	// frame_start. With vblank off, the get fails and the event is sent at once. Arming needs
	// event_lock held.
	if (drm_crtc_vblank_get(crtc) == 0)
		drm_crtc_arm_vblank_event(crtc, event);
	else
		drm_crtc_send_vblank_event(crtc, event);
	spin_unlock_irqrestore(&crtc->dev->event_lock, flags);
}

int pipe_enable_vblank(struct drm_simple_display_pipe *pipe)
{
	test_card *c = container_of(pipe, test_card, pipe);
	note("vblank-on");
	c->frames_on = true;
	mod_timer(&c->frame_timer, jiffies + msecs_to_jiffies(16));
	return 0;
}

void pipe_disable_vblank(struct drm_simple_display_pipe *pipe)
{
	test_card *c = container_of(pipe, test_card, pipe);
	note("vblank-off");
	// The timer is not deleted here; its next run sees frames_on false and stops without
	// re-arming.
	c->frames_on = false;
}

const struct drm_simple_display_pipe_funcs pipe_funcs = {
	.enable = pipe_enable,
	.disable = pipe_disable,
	.check = pipe_check,
	.update = pipe_update,
	.enable_vblank = pipe_enable_vblank,
	.disable_vblank = pipe_disable_vblank,
};

const uint32_t formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888};

const struct drm_mode_config_funcs mode_config_funcs = {
	.fb_create = drm_gem_fb_create_with_dirty,
	.atomic_check = drm_atomic_helper_check,
	.atomic_commit = drm_atomic_helper_commit,
};

DEFINE_DRM_GEM_DMA_FOPS(card_fops);

const struct drm_driver card_driver = {
	DRM_GEM_DMA_DRIVER_OPS,
	DRM_FBDEV_DMA_DRIVER_OPS,
	.major = 1,
	.minor = 0,
	.name = "vtest",
	.desc = "test card",
	.driver_features = DRIVER_GEM | DRIVER_MODESET | DRIVER_ATOMIC,
	.fops = &card_fops,
};

int frames_show(struct seq_file *m, void *)
{
	auto *entry = (struct drm_debugfs_entry *)m->private_data;
	// The entry's dev is the drm_device embedded in test_card, so container_of recovers the card.
	test_card *c = container_of(entry->dev, test_card, drm);
	seq_printf(m, "frames %u\n", c->frames);
	return 0;
}

void stop_frames(void *data)
{
	test_card *c = (test_card *)data;
	c->frames_on = false;
	// frames_on is cleared first so a running frame_start will not re-arm, then the sync delete
	// waits for that run to finish.
	timer_delete_sync(&c->frame_timer);
}

int card_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	test_card *c = devm_drm_dev_alloc(dev, &card_driver, test_card, drm);
	if (IS_ERR(c))
		return PTR_ERR(c);
	struct drm_device *drm = &c->drm;
	timer_setup(&c->frame_timer, frame_start, 0);
	// This action is registered after the allocation, so on teardown the timer stops before the
	// card's memory goes. If registration fails, the action runs at once on the timer, which is
	// already set up.
	int ret = devm_add_action_or_reset(dev, stop_frames, c);
	if (ret)
		return ret;

	drm_panel_init(&c->panel, dev, &panel_funcs, DRM_MODE_CONNECTOR_DSI);
	struct backlight_properties props = {};
	props.type = BACKLIGHT_RAW;
	props.max_brightness = 255;
	props.brightness = 127;
	props.scale = BACKLIGHT_SCALE_LINEAR;
	props.power = BACKLIGHT_POWER_ON;
	c->backlight = devm_backlight_device_register(dev, "vtest-panel", dev, c, &bl_ops, &props);
	if (IS_ERR(c->backlight))
		return PTR_ERR(c->backlight);
	// Giving the panel its backlight lets the drm_panel enable and disable paths switch it along
	// with the panel.
	c->panel.backlight = c->backlight;
	drm_panel_add(&c->panel);

	// Enabling the pipe's encoder reaches panel_prepare and panel_enable through this bridge.
	struct drm_bridge *bridge = devm_drm_panel_bridge_add_typed(dev, &c->panel, DRM_MODE_CONNECTOR_DSI);
	if (IS_ERR(bridge))
		return PTR_ERR(bridge);
	ret = drmm_mode_config_init(drm);
	if (ret)
		return ret;
	drm->mode_config.min_width = 640;
	drm->mode_config.min_height = 480;
	drm->mode_config.max_width = 4096;
	drm->mode_config.max_height = 4096;
	drm->mode_config.preferred_depth = 24;
	drm->mode_config.funcs = &mode_config_funcs;
	ret = drm_simple_display_pipe_init(drm, &c->pipe, &pipe_funcs, formats, ARRAY_SIZE(formats), nullptr, nullptr);
	if (ret)
		return ret;
	drm_plane_enable_fb_damage_clips(&c->pipe.plane);
	ret = drm_simple_display_pipe_attach_bridge(&c->pipe, bridge);
	if (ret)
		return ret;
	ret = drm_vblank_init(drm, 1);
	if (ret)
		return ret;
	// Creates the initial atomic states for the plane, CRTC and connector before any commit.
	drm_mode_config_reset(drm);
	ret = drmm_kms_helper_poll_init(drm);
	if (ret)
		return ret;
	drm_debugfs_add_file(drm, "frames", frames_show, nullptr);
	aperture_remove_conflicting_devices(0xf1000000, 9849600, "vtest");
	ret = drm_dev_register(drm, 0);
	if (ret)
		return ret;
	platform_set_drvdata(pdev, c);
	// Set only once registration has succeeded, so SetUp's null check catches a failure at any
	// earlier step.
	card_ptr = c;
	drm_client_setup(drm, nullptr);
	return 0;
}

void card_remove(struct platform_device *pdev)
{
	test_card *c = (test_card *)platform_get_drvdata(pdev);
	// Unplug comes first so new userspace calls fail, and only then does shutdown turn the enabled
	// outputs off, which shows in the trace.
	drm_dev_unplug(&c->drm);
	drm_atomic_helper_shutdown(&c->drm);
	drm_panel_remove(&c->panel);
	card_ptr = nullptr;
}

struct platform_driver card_platform_driver = {
	.probe = card_probe,
	.remove = card_remove,
	.driver = {.name = "vtest-card"},
};

} // namespace

CardTrace &card_trace()
{
	return trace;
}

test_card *the_card()
{
	return card_ptr;
}

void DrmCardTest::SetUp()
{
	KernelTest::SetUp();
	// Clearing both keeps an earlier test's card or calls from satisfying this test's checks.
	trace = {};
	card_ptr = nullptr;
	ASSERT_EQ(platform_driver_register(&card_platform_driver), 0);
	pdev = platform_device_register_simple("vtest-card", -1, nullptr, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
	// Binding happens while the device is registered, so card_ptr is set by now if probe worked;
	// dmesg shows why when it did not.
	card = card_ptr;
	ASSERT_NE(card, nullptr) << dmesg();
}

void DrmCardTest::unbind()
{
	// The guard lets a test unbind early and TearDown call unbind again harmlessly.
	if (!pdev)
		return;
	platform_device_unregister(pdev);
	pdev = nullptr;
	card = nullptr;
}

void DrmCardTest::TearDown()
{
	unbind();
	platform_driver_unregister(&card_platform_driver);
	KernelTest::TearDown();
}

void DrmCardTest::run_ms(unsigned ms)
{
	msleep(ms);
}

std::vector<std::string> DrmCardTest::calls_since(size_t from) const
{
	// from is clamped to the size, so a mark past the end yields an empty list rather than an
	// out-of-range iterator.
	return std::vector<std::string>(trace.calls.begin() + (long)std::min(from, trace.calls.size()), trace.calls.end());
}

} // namespace vesk::test
