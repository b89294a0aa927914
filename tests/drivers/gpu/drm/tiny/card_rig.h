// The handset with scanhost and frontpane loaded, so the panel's attach has
// built the card, and a user-space program on /dev/dri/card0.
#pragma once

#include "drm_user.h"
#include "handset_fixture.h"
#include "scanhost_rig.h"
#include "wiring/display.h"

// after the models: its register names are macros
#include "decon.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

class CardRig : public HandsetTest {
protected:
	static constexpr const char *DEV = "scanhost 19030000.decon: ";
	static constexpr uint64_t MS = 1'000'000;

	// Boots with these DECON0 knobs, loads scanhost and frontpane, opens the card.
	void start(const std::vector<handset::KnobSetting> &knobs = {});
	void TearDown() override;

	void run_ms(uint64_t ms) { machine().run_for(ms * MS); }
	uint64_t frames() const { return out->frames_started(); }
	uint32_t trigger() const { return out->decon_regs().value(0x70); }
	uint32_t gf0(uint32_t reg) const { return out->idma_regs().value(reg); }
	struct device *decon_device();
	struct decon_priv *priv();
	struct mipi_dsi_device *panel_dsi();
	void set_psr(bool on);

	// A buffer of the panel's size (or the given one) through the dumb-buffer ioctls.
	DumbBuffer buffer(uint32_t colour, uint32_t format = DRM_FORMAT_XRGB8888, uint32_t w = 1080,
			  uint32_t h = 2280);
	// Full-screen atomic commit of fb on the panel plane.
	long show(const DumbBuffer &b, uint32_t flags = 0) { return u->show(plane, crtc, b.fb_id, 1080, 2280, flags); }
	long set_active(bool active);
	// Lets virtual time run in 1 ms steps until done() holds; false after 'ms'.
	bool run_until(const std::function<bool()> &done, uint64_t ms);
	// Reads one event, letting virtual time run in 1 ms steps up to 'ms'.
	bool next_event(drm_event_vblank *ev, uint64_t ms);
	// The panel's picture as 0xRRGGBB at (x, y).
	uint32_t shown(uint32_t x, uint32_t y) const { return out->panel().shown_picture().pixel(x, y); }

	handset::DisplayOutput *out = nullptr;
	std::unique_ptr<DrmUser> u;
	uint32_t crtc = 0, plane = 0, connector = 0;
};

} // namespace vesk::test
