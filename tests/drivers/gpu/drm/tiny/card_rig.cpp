/*
 * Builds the display stack for the card tests and wraps it. start boots the machine and finds the
 * DECON0 model. It loads scanhost before frontpane so the panel's attach can build /dev/dri/card0,
 * then opens the card as an atomic client and keeps its first CRTC, plane and connector. The
 * lookup helpers return device pointers without holding a reference. The run helpers advance
 * virtual time in 1 ms steps while polling.
 */
#include "card_rig.h"

#include <linux/of.h>
#include <linux/platform_device.h>

#include "fs/user.h"
#include "module/loader.h"

namespace vesk::test {

void CardRig::start(const std::vector<handset::KnobSetting> &knobs)
{
	boot(knobs);
	// A null result means the machine has no DECON0 display model, and the assertion stops start
	// there.
	out = dynamic_cast<handset::DisplayOutput *>(machine().model("decon0"));
	ASSERT_NE(out, nullptr);
	ASSERT_EQ(modprobe("scanhost"), 0);
	ASSERT_EQ(modprobe("frontpane"), 0);
	ASSERT_TRUE(User().exists("/dev/dri/card0")) << "the panel's attach builds the card";
	u = std::make_unique<DrmUser>();
	ASSERT_GE(u->fd, 0);
	ASSERT_EQ(u->set_cap(DRM_CLIENT_CAP_ATOMIC, 1), 0);
	auto r = u->resources();
	// CRTC 0, its plane and DSI-1 are the panel's; DisplayPort comes after them
	ASSERT_GE(r.crtcs.size(), 1u);
	crtc = r.crtcs[0];
	plane = r.planes.at(0);
	connector = r.connectors.at(0);
	// the console's first commit has run its frames
	run_ms(100);
}

void CardRig::TearDown()
{
	// The card fd is closed through its own user before the client is dropped, and both happen
	// before the base teardown.
	if (u && u->fd >= 0)
		u->user.close(u->fd);
	u.reset();
	HandsetTest::TearDown();
}

struct device *CardRig::decon_device()
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "19030000.decon");
	// The reference taken by the lookup is dropped at once, so callers must not put the device
	// themselves.
	if (dev)
		put_device(dev);
	return dev;
}

struct decon_priv *CardRig::priv()
{
	return static_cast<struct decon_priv *>(dev_get_drvdata(decon_device()));
}

struct mipi_dsi_device *CardRig::panel_dsi()
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,s6e3fa7-ketrel0");
	struct mipi_dsi_device *dsi = of_find_mipi_dsi_device_by_node(np);
	// Drops the device reference taken by the lookup, and then the node's reference, before
	// returning.
	if (dsi)
		put_device(&dsi->dev);
	of_node_put(np);
	return dsi;
}

void CardRig::set_psr(bool on)
{
	ASSERT_EQ(User().write_file("/sys/module/scanhost/parameters/psr", on ? "1" : "0"), 0);
}

DumbBuffer CardRig::buffer(uint32_t colour, uint32_t format, uint32_t w, uint32_t h)
{
	DumbBuffer b;
	EXPECT_EQ(u->create_buffer(w, h, format, colour, &b), 0);
	return b;
}

long CardRig::set_active(bool active)
{
	auto p = u->props(crtc, DRM_MODE_OBJECT_CRTC);
	DrmUser::Atomic a;
	a.set(crtc, p["ACTIVE"], active);
	return u->commit(a, DRM_MODE_ATOMIC_ALLOW_MODESET);
}

bool CardRig::run_until(const std::function<bool()> &done, uint64_t ms)
{
	// done() is tested before each step and once more after the last, so it is tested ms + 1
	// times.
	for (uint64_t i = 0; i < ms; i++) {
		if (done())
			return true;
		run_ms(1);
	}
	return done();
}

bool CardRig::next_event(drm_event_vblank *ev, uint64_t ms)
{
	// Tries ms + 1 reads, the first before any time passes, so an ms of 0 still reads once.
	for (uint64_t i = 0; i <= ms; i++) {
		if (u->read_event(ev) == (long)sizeof(*ev))
			return true;
		run_ms(1);
	}
	return false;
}

} // namespace vesk::test
