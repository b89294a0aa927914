// The driver core on the platform bus: binding, device resources, deferred
// probe, region claims, leak checks and device messages.
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/of_device.h>
#include <linux/of_irq.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>

#include "base/base.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"
#include "printk/log.h"

#include <string>
#include <vector>

namespace {

// Points at the current test's events vector (set in SetUp), so free-function probes, removes and
// devm actions can record into it.
std::vector<std::string> *trace;
// The value decon_probe returns after adding its managed actions. Tests set it to force a failure.
int probe_result;

// A devm action callback; its argument is the label string given when it was added.
void note(void *what)
{
	trace->push_back(static_cast<const char *>(what));
}

class DeviceTest : public vesk::test::KernelTest {
protected:
	std::vector<std::string> events;
	// Loads the test device tree and creates platform devices for its nodes before any driver
	// registers. A failure here aborts the test.
	void SetUp() override
	{
		KernelTest::SetUp();
		trace = &events;
		probe_result = 0;
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
		ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	}
	// Both lookups return references that are dropped at once. The returned pointer therefore
	// relies on the populated device staying registered for the rest of the test.
	platform_device *pdev(const char *path)
	{
		device_node *np = of_find_node_by_path(path);
		platform_device *p = of_find_device_by_node(np);
		of_node_put(np);
		put_device(&p->dev);
		return p;
	}
	platform_device *decon() { return pdev("/soc@0/decon@19050000"); }
	// The text of each record in the simulated printk log, oldest first.
	std::vector<std::string> log_lines() const
	{
		std::vector<std::string> out;
		for (const auto &r : kernel_->area<vesk::LogArea>().records)
			out.push_back(r.text);
		return out;
	}
};

// .data is what decon_probe gets from of_device_get_match_data, giving "probe decon data". The
// empty entry ends the table.
const of_device_id decon_ids[] = {
	{.compatible = "vesk,test-decon", .data = "decon data"},
	{},
};

/* Adds three managed actions, then succeeds or fails as the test says. */
int decon_probe(struct platform_device *pdev)
{
	// The actions are added first, second and third. Managed resources are released in reverse, so
	// the labels appear third, second, first, both after remove and after a failed probe.
	trace->push_back(std::string("probe ") + (const char *)of_device_get_match_data(&pdev->dev));
	devm_add_action(&pdev->dev, note, (void *)"release first");
	void *mem = devm_kzalloc(&pdev->dev, 64, GFP_KERNEL);
	if (!mem)
		return -ENOMEM;
	devm_add_action(&pdev->dev, note, (void *)"release second");
	devm_add_action_or_reset(&pdev->dev, note, (void *)"release third");
	// A nonzero result here makes the driver core release the three actions already added.
	return probe_result;
}

void decon_remove(struct platform_device *)
{
	trace->push_back("remove");
}

platform_driver decon_driver = {
	.probe = decon_probe,
	.remove = decon_remove,
	.driver = {.name = "vesk-decon", .of_match_table = decon_ids},
};

// Registering binds the already populated device at once. Unregistering calls remove and only then
// runs the managed releases in reverse; afterwards driver and drvdata are cleared.
TEST_F(DeviceTest, ResourcesAreReleasedInReverseAfterRemove)
{
	ASSERT_EQ(platform_driver_register(&decon_driver), 0);
	EXPECT_EQ(decon()->dev.driver, &decon_driver.driver);
	platform_driver_unregister(&decon_driver);
	EXPECT_EQ(events, (std::vector<std::string>{"probe decon data", "remove", "release third", "release second",
						    "release first"}));
	EXPECT_EQ(decon()->dev.driver, nullptr);
	EXPECT_EQ(dev_get_drvdata(&decon()->dev), nullptr);
}

// One failing probe result. message is the line the log must then contain, or nullptr when the
// test checks no message.
struct FailCase {
	int err;
	const char *message; // nullptr: nothing at error level
};

TEST_F(DeviceTest, FailedProbeReleasesResourcesInReverse)
{
	static const FailCase cases[] = {
		{-EIO, "vesk-decon 19050000.decon: probe with driver vesk-decon failed with error -5"},
		{-ENODEV, nullptr},
		{-EPROBE_DEFER, nullptr},
	};
	// Registration succeeds even though each probe fails. Unregistering at the end of a round lets
	// the next round probe afresh, and events is cleared so each round is compared alone.
	for (const auto &c : cases) {
		events.clear();
		probe_result = c.err;
		ASSERT_EQ(platform_driver_register(&decon_driver), 0);
		EXPECT_EQ(events, (std::vector<std::string>{"probe decon data", "release third", "release second",
							    "release first"}))
			<< c.err;
		EXPECT_EQ(decon()->dev.driver, nullptr);
		if (c.message) {
			EXPECT_TRUE(log_has(c.message)) << dmesg();
		}
		platform_driver_unregister(&decon_driver);
	}
}

/* Deferred probe: a consumer waits for its supplier's driver. */
bool supplier_bound;

// Defers until supplier_bound is set. dev_err_probe returns the error it was given and records the
// text as the device's deferral reason; the test also checks that no error line is logged for it.
int consumer_probe(struct platform_device *pdev)
{
	trace->push_back("consumer probe");
	if (!supplier_bound)
		return dev_err_probe(&pdev->dev, -EPROBE_DEFER, "waiting for clock\n");
	return 0;
}

// A successful probe here triggers a retry of the deferred consumer, as the events sequence shows.
int supplier_probe(struct platform_device *)
{
	trace->push_back("supplier probe");
	supplier_bound = true;
	return 0;
}

const of_device_id consumer_ids[] = {{.compatible = "vesk,test-uart"}, {}};
const of_device_id supplier_ids[] = {{.compatible = "vesk,test-clock"}, {}};
platform_driver consumer_driver = {
	.probe = consumer_probe,
	.driver = {.name = "vesk-uart", .of_match_table = consumer_ids},
};
platform_driver supplier_driver = {
	.probe = supplier_probe,
	.driver = {.name = "vesk-clock", .of_match_table = supplier_ids},
};

TEST_F(DeviceTest, DeferredProbeRetriesAfterAnotherProbeSucceeds)
{
	supplier_bound = false;
	platform_device *uart = pdev("/soc@0/bus@1a000000/uart@2000");
	ASSERT_EQ(platform_driver_register(&consumer_driver), 0);
	EXPECT_EQ(uart->dev.driver, nullptr);
	EXPECT_STREQ(vesk_deferred_probe_reason(&uart->dev), "waiting for clock\n");
	// The deferred list holds one line per device: the device name, a tab, then the reason.
	EXPECT_EQ(vesk::base::devices_deferred(), "1a002000.uart\twaiting for clock\n");
	EXPECT_FALSE(log_has("vesk-uart 1a002000.uart: error -EPROBE_DEFER: waiting for clock"));

	ASSERT_EQ(platform_driver_register(&supplier_driver), 0);
	EXPECT_EQ(uart->dev.driver, &consumer_driver.driver);
	EXPECT_EQ(events, (std::vector<std::string>{"consumer probe", "supplier probe", "consumer probe"}));
	EXPECT_EQ(vesk::base::devices_deferred(), "");
	// Suspend order: the late device comes after its supplier.
	auto order = vesk::base::devices_in_order();
	// Probing late places the consumer after its supplier in the device order.
	EXPECT_EQ(order.back(), &uart->dev);

	platform_driver_unregister(&supplier_driver);
	platform_driver_unregister(&consumer_driver);
}

/* Region claims. */
int map_probe(struct platform_device *pdev)
{
	// Mapping requests the memory region, so an overlap with a region that is already claimed
	// fails the probe with the error from the mapping.
	void __iomem *regs = devm_platform_ioremap_resource(pdev, 0);
	return IS_ERR(regs) ? (int)PTR_ERR(regs) : 0;
}

int map_byname_probe(struct platform_device *pdev)
{
	// The named resource "decon" must map. The probe then succeeds only if looking up the absent
	// name "missing" fails, which logs "invalid resource (null)" with -EINVAL.
	void __iomem *regs = devm_platform_ioremap_resource_byname(pdev, "decon");
	if (IS_ERR(regs))
		return (int)PTR_ERR(regs);
	regs = devm_platform_ioremap_resource_byname(pdev, "missing");
	return IS_ERR(regs) ? 0 : -EINVAL;
}

const of_device_id mirror_ids[] = {{.compatible = "vesk,test-mirror"}, {}};
platform_driver mirror_driver = {
	.probe = map_probe,
	.driver = {.name = "vesk-mirror", .of_match_table = mirror_ids},
};
platform_driver decon_map_driver = {
	.probe = map_byname_probe,
	.driver = {.name = "vesk-decon", .of_match_table = decon_ids},
};

// decon claims its memory region first. The mirror node's region [0x19054000-0x19054fff] then
// cannot be requested, so its probe fails with -EBUSY, logged as -16. Once decon is unbound, a
// manual bind of mirror succeeds.
TEST_F(DeviceTest, OverlappingRegionClaimFailsUntilTheOwnerUnbinds)
{
	ASSERT_EQ(platform_driver_register(&decon_map_driver), 0);
	ASSERT_NE(decon()->dev.driver, nullptr);
	EXPECT_TRUE(log_has("vesk-decon 19050000.decon: error -EINVAL: invalid resource (null)"));

	ASSERT_EQ(platform_driver_register(&mirror_driver), 0);
	platform_device *mirror = pdev("/soc@0/mirror@19054000");
	EXPECT_EQ(mirror->dev.driver, nullptr);
	EXPECT_TRUE(log_has("vesk-mirror 19054000.mirror: error -EBUSY: can't request region for resource "
			    "[mem 0x19054000-0x19054fff]"))
		<< dmesg();
	EXPECT_TRUE(log_has("vesk-mirror 19054000.mirror: probe with driver vesk-mirror failed with error -16"));

	EXPECT_EQ(vesk::base::unbind(&platform_bus_type, "vesk-decon", "19050000.decon"), 0);
	EXPECT_EQ(vesk::base::bind(&platform_bus_type, "vesk-mirror", "19054000.mirror"), 0);
	EXPECT_NE(mirror->dev.driver, nullptr);
	// Binding a device that already has a driver is refused with -EBUSY.
	EXPECT_EQ(vesk::base::bind(&platform_bus_type, "vesk-mirror", "19054000.mirror"), -EBUSY);

	platform_driver_unregister(&mirror_driver);
	platform_driver_unregister(&decon_map_driver);
}

/* Leak checks. */
irqreturn_t quiet_handler(int, void *)
{
	return IRQ_NONE;
}

// The interrupt is taken with request_irq, not a managed call, and no remove frees it, so it is
// still requested after unbind.
int leaky_probe(struct platform_device *pdev)
{
	int irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	// dev_id is &pdev->dev, and the free_irq at the end of the test must pass the same pointer.
	return request_irq((unsigned)irq, quiet_handler, 0, "leaky", &pdev->dev);
}

platform_driver leaky_driver = {
	.probe = leaky_probe,
	.driver = {.name = "vesk-leaky", .of_match_table = decon_ids},
};

TEST_F(DeviceTest, InterruptLeftAfterUnbindIsReported)
{
	ASSERT_EQ(platform_driver_register(&leaky_driver), 0);
	ASSERT_NE(decon()->dev.driver, nullptr);
	platform_driver_unregister(&leaky_driver);
	// One leak report names the driver, the device, the interrupt number from the device tree and
	// the name passed to request_irq.
	auto bugs = take_bugs("leak");
	ASSERT_EQ(bugs.size(), 1u);
	int irq = of_irq_get(decon()->dev.of_node, 0);
	EXPECT_EQ(bugs[0].text,
		  "vesk-leaky 19050000.decon: irq " + std::to_string(irq) + " (leaky) left requested after unbind");
	// Frees the leaked interrupt with the dev_id given at request time.
	free_irq((unsigned)irq, &decon()->dev);
}

TEST_F(DeviceTest, MissingInterruptIsReportedWithItsIndex)
{
	platform_device *p = pdev("/soc@0/mirror@19054000");
	// The mirror node has no interrupts. Lookup by index logs the index, and lookup by name logs
	// the name.
	EXPECT_EQ(platform_get_irq(p, 0), -ENXIO);
	EXPECT_TRUE(log_has("platform 19054000.mirror: error -ENXIO: IRQ index 0 not found")) << dmesg();
	EXPECT_EQ(platform_get_irq_byname(decon(), "vblank"), -ENXIO);
	EXPECT_TRUE(log_has("platform 19050000.decon: error -ENXIO: IRQ vblank not found"));
	// Index 1 and the name "extra" must resolve to the same result.
	EXPECT_EQ(platform_get_irq_optional(decon(), 1), platform_get_irq_byname(decon(), "extra"));
}

/* Messages. */
int chatty_probe(struct platform_device *pdev)
{
	// Of the 12 ratelimited messages only the first 10 reach the log, the once-only warning
	// appears once, and dev_dbg prints nothing.
	for (int i = 0; i < 12; i++)
		dev_err_ratelimited(&pdev->dev, "burst %d\n", i);
	for (int i = 0; i < 2; i++)
		dev_warn_once(&pdev->dev, "only once\n");
	dev_dbg(&pdev->dev, "debug is off\n");
	return 0;
}

platform_driver chatty_driver = {
	.probe = chatty_probe,
	.driver = {.name = "chatty", .of_match_table = decon_ids},
};

TEST_F(DeviceTest, MessagesCarryDriverOrBusPrefixAndLimits)
{
	// Before a driver binds, the prefix is the bus name "platform". While chatty is bound it
	// becomes the driver name, and the exact comparison allows no other record.
	dev_info(&decon()->dev, "before %d\n", 1);
	ASSERT_EQ(platform_driver_register(&chatty_driver), 0);
	dev_info(&decon()->dev, "after\n");
	auto lines = log_lines();
	std::vector<std::string> expect = {"platform 19050000.decon: before 1"};
	for (int i = 0; i < 10; i++)
		expect.push_back("chatty 19050000.decon: burst " + std::to_string(i));
	expect.push_back("chatty 19050000.decon: only once");
	expect.push_back("chatty 19050000.decon: after");
	EXPECT_EQ(lines, expect);
	platform_driver_unregister(&chatty_driver);
}

TEST_F(DeviceTest, ReprobeAndShutdownReachTheDriver)
{
	// Statics, because the capture-free shutdown lambda must convert to a function pointer. The
	// counter is reset on each run.
	static int shutdowns;
	shutdowns = 0;
	static platform_driver drv = {
		.probe = decon_probe,
		.remove = decon_remove,
		.shutdown = [](struct platform_device *) { shutdowns++; },
		.driver = {.name = "vesk-decon", .of_match_table = decon_ids},
	};
	ASSERT_EQ(platform_driver_register(&drv), 0);
	events.clear();
	// A reprobe runs remove, then the managed releases in reverse, then probe again.
	EXPECT_EQ(device_reprobe(&decon()->dev), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"remove", "release third", "release second", "release first",
						    "probe decon data"}));
	// Calls the driver's shutdown once for the single bound device.
	device_shutdown();
	EXPECT_EQ(shutdowns, 1);
	platform_driver_unregister(&drv);
}

TEST_F(DeviceTest, DriverRegisteredTwiceIsRefused)
{
	ASSERT_EQ(platform_driver_register(&decon_driver), 0);
	// Registering the same driver while it is registered is refused with -EBUSY and an error line.
	EXPECT_EQ(platform_driver_register(&decon_driver), -EBUSY);
	EXPECT_TRUE(log_has("Error: Driver 'vesk-decon' is already registered, aborting..."));
	platform_driver_unregister(&decon_driver);
}

TEST_F(DeviceTest, ASecondDeviceOfTheSameNameOnABusIsRefused)
{
	// With PLATFORM_DEVID_NONE the device name is the bare string, so a second device of that name
	// clashes. It gets -EEXIST and raises one duplicate-name report.
	platform_device *first = platform_device_register_simple("vesk-twin", PLATFORM_DEVID_NONE, nullptr, 0);
	ASSERT_FALSE(IS_ERR(first));
	platform_device *second = platform_device_register_simple("vesk-twin", PLATFORM_DEVID_NONE, nullptr, 0);
	EXPECT_EQ(PTR_ERR(second), -EEXIST);
	EXPECT_TRUE(log_has("sysfs: cannot create duplicate filename '/bus/platform/devices/vesk-twin'"));
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);
	// A numbered id gives a name distinct from the bare one, so it registers.
	platform_device *numbered = platform_device_register_simple("vesk-twin", 1, nullptr, 0);
	ASSERT_FALSE(IS_ERR(numbered));
	platform_device_unregister(numbered);
	platform_device_unregister(first);
	// The name is free again once its device is gone.
	first = platform_device_register_simple("vesk-twin", PLATFORM_DEVID_NONE, nullptr, 0);
	ASSERT_FALSE(IS_ERR(first));
	platform_device_unregister(first);
}

} // namespace

namespace {
// -1 is PLATFORM_DEVID_NONE. %pa takes the phys_addr_t by address and prints it as 0x plus 16 hex
// digits. The devm string belongs to the device, so it is read before the unregister.
TEST_F(DeviceTest, ManagedFormattingKnowsTheKernelExtensions)
{
	struct platform_device *pdev = platform_device_register_simple("fmt", -1, nullptr, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
	phys_addr_t addr = 0x19030000;
	char *s = devm_kasprintf(&pdev->dev, GFP_KERNEL, "regs at %pa", &addr);
	EXPECT_STREQ(s, "regs at 0x0000000019030000");
	platform_device_unregister(pdev);
}
} // namespace
