// What a driver takes from the clock, firmware and IOMMU frameworks and
// forgets to give back is reported once its device is unbound, or when its
// module goes, naming the driver code that took it.
#include <linux/clk-provider.h>
#include <linux/of.h>

#include "case_name.h"
#include "machine.h"
#include "module/loader.h"
#include "printk/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace vesk;
namespace fsys = std::filesystem;

// forget is passed to the module as its parameter; reports holds the expected leak texts in order.
struct HeldCase {
	const char *forget;
	std::vector<std::string> reports;
	const char *taker; // the function named as the reports' call site
};

// gtest shows each case by its forget value.
void PrintTo(const HeldCase &c, std::ostream *os)
{
	*os << c.forget;
}

class LeftHeld : public ::testing::TestWithParam<HeldCase> {
protected:
	std::unique_ptr<handset::Machine> machine;
	fsys::path fw_dir;
	struct device_node *osc = nullptr;

	void SetUp() override
	{
		// A fresh firmware directory for each test, holding vesk-holder.bin, is given to the
		// kernel through config and removed in TearDown.
		char tmpl[] = "/tmp/vesk-held-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		fw_dir = tmpl;
		std::ofstream(fw_dir / "vesk-holder.bin", std::ios::binary) << "HOLD";
		KernelConfig config;
		config.firmware_dir = fw_dir.string();
		machine = std::make_unique<handset::Machine>(config);
		machine->kernel().report_hook = nullptr;
		machine->module_loader = nullptr;
		std::string err;
		ASSERT_TRUE(machine->load_board(VESK_HELD_DTB, err)) << err;
		ASSERT_EQ(machine->boot(), 0);
		osc = of_find_node_by_path("/oscillator");
		ASSERT_NE(osc, nullptr);
		// A 24 MHz fixed-rate clock served from /oscillator, for the module's clock lookups.
		struct clk_hw *hw = clk_hw_register_fixed_rate(nullptr, "osc", nullptr, 0, 24000000);
		ASSERT_FALSE(IS_ERR(hw));
		ASSERT_EQ(of_clk_add_hw_provider(osc, of_clk_hw_simple_get, hw), 0);
	}
	void TearDown() override
	{
		// SetUp can fail before the machine is made.
		if (machine) {
			for (const auto &b : machine->kernel().bugs())
				ADD_FAILURE() << "kernel reported " << describe(b);
			if (HasFailure())
				std::fprintf(stderr, "--- kernel log ---\n%s", log().dmesg().c_str());
			// The provider is removed and the node put while the kernel still exists.
			if (osc) {
				of_clk_del_provider(osc);
				of_node_put(osc);
			}
			machine.reset();
		}
		fsys::remove_all(fw_dir);
	}
};

TEST_P(LeftHeld, IsReportedWithTheCodeThatTookIt)
{
	const HeldCase &c = GetParam();
	// Load and then unload. Leaks are reported at unbind or module exit, so nothing is checked in
	// between.
	ASSERT_EQ(modprobe("testmod_holder", std::string("forget=") + c.forget), 0);
	ASSERT_EQ(rmmod("testmod_holder"), 0);
	std::vector<std::string> texts;
	auto bugs = machine->kernel().take_bugs("leak");
	for (const auto &b : bugs) {
		texts.push_back(b.text);
		// rfind at position 0 tests for a prefix: where must start with the taker's name and "(".
		EXPECT_EQ(b.where.rfind(std::string(c.taker) + "(", 0), 0u) << b.where;
		EXPECT_NE(b.where.find("[testmod_holder]"), std::string::npos) << b.where;
	}
	EXPECT_EQ(texts, c.reports);
}

// The device prefix of the per-device reports.
#define WHO "testmod_holder 18c50000.dma-master: "

// "half-mapping" leaves only the second page, 0x80001000-0x80001fff. "attachment" yields the
// domain report and then the attachment report. The module-* cases are named from
// testmod_holder_init, not from probe.
INSTANTIATE_TEST_SUITE_P(
	Kernel, LeftHeld,
	::testing::Values(
		HeldCase{"none", {}, ""},
		HeldCase{"clock", {WHO "clock osc (enabled 1, prepared 1) still held after unbind"}, "holder_probe"},
		HeldCase{"probe-clock", {WHO "clock osc still held after a failed probe"}, "holder_probe"},
		HeldCase{"firmware", {WHO "firmware vesk-holder.bin still held after unbind"}, "holder_probe"},
		HeldCase{"mapping", {WHO "IOMMU mapping 0x80000000-0x80001fff still held after unbind"}, "holder_probe"},
		HeldCase{"half-mapping", {WHO "IOMMU mapping 0x80001000-0x80001fff still held after unbind"},
			 "holder_probe"},
		HeldCase{"domain", {WHO "IOMMU domain still held after unbind"}, "holder_probe"},
		HeldCase{"attachment",
			 {WHO "IOMMU domain still held after unbind",
			  WHO "IOMMU attachment to its own domain still held after unbind"},
			 "holder_probe"},
		HeldCase{"module-clock", {"module testmod_holder exited with clock osc still held"}, "testmod_holder_init"},
		HeldCase{"module-firmware", {"module testmod_holder exited with firmware vesk-holder.bin still held"},
			 "testmod_holder_init"}),
	[](const auto &info) { return test::case_name(info.param.forget); });

#undef WHO

} // namespace
