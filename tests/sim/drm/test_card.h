// A small DRM driver for the tests: a simple pipe on a fake CRTC whose
// frame starts come from a timer while vblank interrupts are on, behind a
// panel bridge to a fake DSI panel with a backlight.
#pragma once

#include <drm/drm_device.h>
#include <drm/drm_panel.h>
#include <drm/drm_rect.h>
#include <drm/drm_simple_kms_helper.h>
#include <linux/backlight.h>
#include <linux/platform_device.h>
#include <linux/timer.h>

#include "kernel_fixture.h"

#include <string>
#include <vector>

namespace vesk::test {

struct test_card {
	struct drm_device drm;
	struct drm_simple_display_pipe pipe;
	struct drm_panel panel;
	struct backlight_device *backlight;
	struct timer_list frame_timer;
	bool frames_on;
	unsigned frames;
};

// What the driver saw, in the order it saw it.
struct CardTrace {
	std::vector<std::string> calls;
	std::vector<std::vector<drm_rect>> damage; // per plane update
	dma_addr_t scanout = 0;
	int check_calls = 0;
	std::vector<int> brightness; // effective brightness at each backlight update
};

CardTrace &card_trace();
test_card *the_card();

class DrmCardTest : public KernelTest {
protected:
	void SetUp() override;
	void TearDown() override;
	// Unbinds the driver (unplug, then outputs off) as its remove does.
	void unbind();
	// Lets virtual time run so the frame timer and queued work go on.
	void run_ms(unsigned ms);
	std::vector<std::string> calls_since(size_t from) const;

	struct platform_device *pdev = nullptr;
	test_card *card = nullptr;
};

} // namespace vesk::test
