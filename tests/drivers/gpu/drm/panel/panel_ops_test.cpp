// The panel operations around modesets on the card: nothing but the
// brightness at the first one after the handover, then the full sequences of
// a power cycle in order, with the backlight coupled to enable and disable.
#include "frontpane_rig.h"

#include <fcntl.h>

#include "core/sched.h"
#include "drm_user.h"

#include <memory>

namespace vesk::test {
namespace {

class PanelOps : public FrontpaneRig {
protected:
	void SetUp() override
	{
		FrontpaneRig::SetUp();
		start();
		ASSERT_NE(panel(), nullptr);
		take_commands();
		card = std::make_unique<DrmUser>();
		ASSERT_EQ(card->set_cap(DRM_CLIENT_CAP_ATOMIC, 1), 0);
		crtc = card->resources().crtcs.at(0);
	}
	void TearDown() override
	{
		if (card)
			card->user.close(card->fd);
		card.reset();
		FrontpaneRig::TearDown();
	}
	// A modeset on the card that lights the panel, and one that turns it off.
	int modeset(bool active)
	{
		DrmUser::Atomic a;
		a.set(crtc, card->props(crtc, DRM_MODE_OBJECT_CRTC)["ACTIVE"], active);
		return (int)card->commit(a, DRM_MODE_ATOMIC_ALLOW_MODESET);
	}
	int on() { return modeset(true); }
	int off() { return modeset(false); }

	std::unique_ptr<DrmUser> card;
	uint32_t crtc = 0;
};

// The card's console has lit the panel; user space turns it off and on.
TEST_F(PanelOps, PowerCycleSendsTheSequencesInOrder)
{
	uint64_t t0 = sched().now();
	ASSERT_EQ(off(), 0);
	// The backlight goes dark before the display turns off.
	EXPECT_EQ(take_commands(), aor_block(0) + disable_block() + unprepare_block());
	EXPECT_GE(sched().now() - t0, 120'000'000u);
	EXPECT_TRUE(ddi().asleep());
	EXPECT_FALSE(ddi().display_on());
	EXPECT_EQ(ddi().aor(), 2260);

	t0 = sched().now();
	ASSERT_EQ(on(), 0);
	// prepare restores the backlight's brightness as it stands, still off;
	// enabling the backlight then brings it back.
	EXPECT_EQ(take_commands(), prepare_block(0) + enable_block() + aor_block(127));
	EXPECT_GE(sched().now() - t0, (20 + 34) * 1'000'000u);
	EXPECT_FALSE(ddi().asleep());
	EXPECT_TRUE(ddi().display_on());
	EXPECT_TRUE(ddi().tear_on());
	EXPECT_EQ(ddi().aor(), 1145);
	EXPECT_EQ(ddi().mdnie_writes(), 6u);
}

TEST_F(PanelOps, DisableAloneKeepsThePanelAwake)
{
	ASSERT_EQ(drm_panel_disable(panel()), 0);
	ASSERT_EQ(drm_panel_enable(panel()), 0);
	EXPECT_EQ(take_commands(), aor_block(0) + disable_block() + enable_block() + aor_block(127));
	EXPECT_FALSE(ddi().asleep());
}

TEST_F(PanelOps, FailedPrepareRunsTheWholeSequenceNextTime)
{
	ASSERT_EQ(off(), 0);
	take_commands();

	dsi_stuck(true);
	EXPECT_EQ(drm_panel_prepare(panel()), -ETIMEDOUT);
	dsi_stuck(false);
	EXPECT_TRUE(take_commands().empty());
	EXPECT_TRUE(ddi().asleep());

	ASSERT_EQ(drm_panel_prepare(panel()), 0);
	EXPECT_EQ(take_commands(), prepare_block(0));
	EXPECT_FALSE(ddi().asleep());
}

TEST_F(PanelOps, FailedWritesStillChangeDisplayAndSleepState)
{
	dsi_stuck(true);
	uint64_t t0 = sched().now();
	EXPECT_EQ(drm_panel_disable(panel()), -ETIMEDOUT);
	// The first write timed out; nothing else went, no 120 ms wait.
	EXPECT_EQ(drm_panel_unprepare(panel()), -ETIMEDOUT);
	EXPECT_LT(sched().now() - t0, 400'000'000u);
	dsi_stuck(false);
	take_commands();

	// The driver counts the panel as off and asleep whatever the outcome, so
	// its next prepare and enable run in full (the DRM core, which saw the
	// errors, would not call them; the operations are called directly).
	const struct drm_panel_funcs *funcs = panel()->funcs;
	ASSERT_EQ(funcs->prepare(panel()), 0);
	ASSERT_EQ(funcs->enable(panel()), 0);
	EXPECT_EQ(take_commands(), prepare_block(0) + enable_block());
}

TEST_F(PanelOps, FailedEnableLeavesTheDisplayOffForTheNextTry)
{
	ASSERT_EQ(off(), 0);
	ASSERT_EQ(drm_panel_prepare(panel()), 0);
	take_commands();
	dsi_stuck(true);
	EXPECT_EQ(drm_panel_enable(panel()), -ETIMEDOUT);
	dsi_stuck(false);
	take_commands();
	ASSERT_EQ(drm_panel_enable(panel()), 0);
	EXPECT_EQ(take_commands(), enable_block() + aor_block(127));
	EXPECT_TRUE(ddi().display_on());
}

} // namespace
} // namespace vesk::test
