// The drm_device's life: managed allocation inside the driver's record,
// managed actions at release, and DRM's message prefixes.
#include <drm/drm_drv.h>
#include <drm/drm_managed.h>
#include <drm/drm_print.h>
#include <linux/platform_device.h>

#include "kernel_fixture.h"

#include <string>
#include <vector>

namespace {

// Points at the running fixture's released vector. It is a global because note_release is a plain
// callback that only gets the string.
std::vector<std::string> *order;

// drm sits between two ints, so the tests check that the whole record is zeroed and that the
// driver record is found from the embedded member.
struct test_priv {
	int before;
	struct drm_device drm;
	int after;
};

const struct drm_driver test_driver = {.name = "vtest", .desc = "test", .driver_features = 0};

// Set by priv_probe so tests can reach the record that devm_drm_dev_alloc made.
test_priv *probed;

void note_release(struct drm_device *, void *what)
{
	order->push_back((const char *)what);
}

int priv_probe(struct platform_device *pdev)
{
	// Allocates a whole test_priv with drm initialised in place at member drm. Failure comes back
	// as an error pointer.
	test_priv *p = devm_drm_dev_alloc(&pdev->dev, &test_driver, test_priv, drm);
	if (IS_ERR(p))
		return PTR_ERR(p);
	probed = p;
	// Managed actions run at the final release of drm, last registered first, which gives "second"
	// then "first". The return values are ignored here.
	drmm_add_action_or_reset(&p->drm, note_release, (void *)"first");
	drmm_add_action_or_reset(&p->drm, note_release, (void *)"second");
	return 0;
}

struct platform_driver priv_driver = {
	.probe = priv_probe,
	.driver = {.name = "vtest-drm"},
};

class DrmDeviceTest : public vesk::test::KernelTest {
protected:
	std::vector<std::string> released;
	struct platform_device *pdev = nullptr;
	void SetUp() override
	{
		KernelTest::SetUp();
		// Set before registering, because probe and any later release report through these
		// globals. Resetting probed lets the assert below prove that this registration ran probe.
		order = &released;
		probed = nullptr;
		ASSERT_EQ(platform_driver_register(&priv_driver), 0);
		// The driver is already registered, so creating the device binds it and runs priv_probe
		// inside this call.
		pdev = platform_device_register_simple("vtest-drm", -1, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
		ASSERT_NE(probed, nullptr);
	}
	void TearDown() override
	{
		// A test that unregisters the device itself sets pdev to nullptr so it is not unregistered
		// twice.
		if (pdev)
			platform_device_unregister(pdev);
		platform_driver_unregister(&priv_driver);
		KernelTest::TearDown();
	}
};

TEST_F(DrmDeviceTest, RecordIsZeroedWithTheDeviceAtItsMember)
{
	EXPECT_EQ(probed->before, 0);
	EXPECT_EQ(probed->after, 0);
	EXPECT_EQ(probed->drm.dev, &pdev->dev);
	EXPECT_EQ(probed->drm.driver, &test_driver);
}

TEST_F(DrmDeviceTest, ManagedActionsRunInReverseWhenTheDriverUnbinds)
{
	EXPECT_TRUE(released.empty());
	platform_device_unregister(pdev);
	pdev = nullptr;
	EXPECT_EQ(released, (std::vector<std::string>{"second", "first"}));
}

TEST_F(DrmDeviceTest, ExtraReferenceDelaysTheRelease)
{
	// The extra reference keeps drm alive past unbind. Release runs only at the matching
	// drm_dev_put, which is when both actions run.
	drm_dev_get(&probed->drm);
	struct drm_device *drm = &probed->drm;
	platform_device_unregister(pdev);
	pdev = nullptr;
	EXPECT_TRUE(released.empty());
	drm_dev_put(drm);
	EXPECT_EQ(released.size(), 2u);
}

TEST_F(DrmDeviceTest, MessagesCarryTheDrmTag)
{
	struct drm_device *drm = &probed->drm;
	drm_warn(drm, "DisplayPort controller not bound, no external output\n");
	drm_err(drm, "DECON2 did not start (%08x)\n", 0x12u);
	drm_info(drm, "DisplayPort: %s@%d\n", "1920x1080", 60);
	DRM_INFO("plain %d\n", 1);
	struct drm_printer p = drm_info_printer(drm->dev);
	drm_printf(&p, "dump %s\n", "line");
	// Device messages carry the driver and device names and then "[drm] ". drm_err adds "*ERROR*
	// ", DRM_INFO has no device prefix, and the info printer uses the same prefixed form.
	EXPECT_TRUE(log_has("vtest-drm vtest-drm: [drm] DisplayPort controller not bound, no external output"))
		<< dmesg();
	EXPECT_TRUE(log_has("vtest-drm vtest-drm: [drm] *ERROR* DECON2 did not start (00000012)"));
	EXPECT_TRUE(log_has("vtest-drm vtest-drm: [drm] DisplayPort: 1920x1080@60"));
	EXPECT_TRUE(log_has("[drm] plain 1"));
	EXPECT_TRUE(log_has("vtest-drm vtest-drm: [drm] dump line")) << dmesg();
}

} // namespace
