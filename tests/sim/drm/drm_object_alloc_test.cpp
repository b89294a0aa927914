// A mode object whose init cannot allocate (name, format or modifier copy)
// fails with -ENOMEM and is not part of the card; the next init works.
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <linux/platform_device.h>

#include "kernel_fixture.h"
#include "mm/failslab.h"

#include <functional>
#include <string>

namespace {

constexpr int TRIES = 8; // objects of one kind: more than any init allocates

// Each failed init attempt uses a fresh slot, so an object half set up by a failing init is never
// reused.
struct objects_priv {
	struct drm_device drm;
	struct drm_plane planes[TRIES];
	struct drm_crtc crtcs[TRIES];
	struct drm_encoder encoders[TRIES];
	struct drm_connector connectors[TRIES];
};

// DRIVER_MODESET is set so mode objects can be created on this device.
const struct drm_driver objects_driver = {.name = "vtest", .desc = "test", .driver_features = DRIVER_MODESET};
const struct drm_plane_funcs plane_funcs = {};
const struct drm_crtc_funcs crtc_funcs = {};
const struct drm_connector_funcs connector_funcs = {};
const uint32_t formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565};
// The modifier list is terminated by DRM_FORMAT_MOD_INVALID, so only LINEAR is offered.
const uint64_t modifiers[] = {DRM_FORMAT_MOD_LINEAR, DRM_FORMAT_MOD_INVALID};

objects_priv *probed;

int objects_probe(struct platform_device *pdev)
{
	objects_priv *p = devm_drm_dev_alloc(&pdev->dev, &objects_driver, objects_priv, drm);
	if (IS_ERR(p))
		return PTR_ERR(p);
	probed = p;
	// Probe's result is that of the managed mode-config init, so a failure there fails the bind.
	return drmm_mode_config_init(&p->drm);
}

struct platform_driver objects_platform_driver = {
	.probe = objects_probe,
	.driver = {.name = "vtest-objects"},
};

// One kind of object: its init on the i-th spare, and what the card counts.
struct InitCase {
	const char *name;
	std::function<int(objects_priv *, int)> init;
	// Pointer to the mode_config counter that this kind of object raises.
	int drm_mode_config::*count;
};

// Lets gtest print a parameter by its name in failure output.
std::ostream &operator<<(std::ostream &os, const InitCase &c)
{
	return os << c.name;
}

const InitCase INIT_CASES[] = {
	{"PlaneWithModifiers",
	 [](objects_priv *p, int i) {
		 // The name format forces a name to be allocated, and the modifier list is copied, so this
		 // case has the most allocations to fail.
		 return drm_universal_plane_init(&p->drm, &p->planes[i], 1, &plane_funcs, formats, 2, modifiers,
						 DRM_PLANE_TYPE_PRIMARY, "plane-%s", "main");
	 },
	 &drm_mode_config::num_total_plane},
	{"PlaneNamedByIndex",
	 [](objects_priv *p, int i) {
		 // No name and no modifiers, so the plane gets a name built from its index.
		 return drm_universal_plane_init(&p->drm, &p->planes[i], 1, &plane_funcs, formats, 2, nullptr,
						 DRM_PLANE_TYPE_OVERLAY, nullptr);
	 },
	 &drm_mode_config::num_total_plane},
	{"Crtc",
	 [](objects_priv *p, int i) {
		 return drm_crtc_init_with_planes(&p->drm, &p->crtcs[i], nullptr, nullptr, &crtc_funcs, nullptr);
	 },
	 &drm_mode_config::num_crtc},
	{"Encoder",
	 [](objects_priv *p, int i) {
		 return drm_encoder_init(&p->drm, &p->encoders[i], nullptr, DRM_MODE_ENCODER_DSI, nullptr);
	 },
	 &drm_mode_config::num_encoder},
	{"Connector",
	 [](objects_priv *p, int i) {
		 return drm_connector_init(&p->drm, &p->connectors[i], &connector_funcs, DRM_MODE_CONNECTOR_DSI);
	 },
	 &drm_mode_config::num_connector},
};

class DrmObjectAlloc : public vesk::test::KernelTest, public ::testing::WithParamInterface<InitCase> {
protected:
	struct platform_device *pdev = nullptr;
	void SetUp() override
	{
		KernelTest::SetUp();
		probed = nullptr;
		ASSERT_EQ(platform_driver_register(&objects_platform_driver), 0);
		pdev = platform_device_register_simple("vtest-objects", -1, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
		ASSERT_NE(probed, nullptr);
	}
	void TearDown() override
	{
		// Clears the hook in case an assertion ended the test while one was still installed, so
		// teardown's own allocations do not fail.
		vesk::mm::set_failslab(nullptr);
		if (pdev)
			platform_device_unregister(pdev);
		platform_driver_unregister(&objects_platform_driver);
		KernelTest::TearDown();
	}
	// Reads this case's counter through the member pointer, on the record that probe stored.
	int count() const { return probed->drm.mode_config.*GetParam().count; }
};

TEST_P(DrmObjectAlloc, EachAllocationFailingLeavesTheCardWithoutIt)
{
	const InitCase &c = GetParam();
	int allocations = 0;
	// This hook never fails; it only counts how many slab allocations one successful init makes.
	vesk::mm::set_failslab([&allocations](size_t) {
		allocations++;
		return false;
	});
	ASSERT_EQ(c.init(probed, 0), 0);
	vesk::mm::set_failslab(nullptr);
	ASSERT_GT(allocations, 0);
	// Slots 0 to allocations + 1 are used, so allocations must be at most TRIES - 2. With TRIES =
	// 8, that is at most 6 allocations.
	ASSERT_LT(allocations, TRIES - 1);
	ASSERT_EQ(count(), 1);

	for (int fail = 1; fail <= allocations; fail++) {
		SCOPED_TRACE("allocation " + std::to_string(fail) + " of " + std::to_string(allocations) + " fails");
		int n = 0;
		// n counts the allocations of this attempt. Only the fail-th one fails, and later ones
		// succeed, so each allocation is made the first failure in turn.
		vesk::mm::set_failslab([&n, fail](size_t) { return ++n == fail; });
		EXPECT_EQ(c.init(probed, fail), -ENOMEM);
		vesk::mm::set_failslab(nullptr);
		// The counter still shows only the first object, so the failed init did not add its object
		// to the card.
		EXPECT_EQ(count(), 1);
	}
	EXPECT_EQ(c.init(probed, allocations + 1), 0);
	EXPECT_EQ(count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Drm, DrmObjectAlloc, ::testing::ValuesIn(INIT_CASES),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
