/*
 * Builds the kernel configuration from the environment and gives each test a fresh Kernel,
 * checking at teardown that every debug report was taken and printing the seed of a failing test
 * so it can be rerun.
 */
#include "kernel_fixture.h"

#include <linux/of.h>

#include "printk/log.h"

#include <cstdlib>
#include <string>

namespace vesk::test {

KernelConfig fixture_config()
{
	KernelConfig c;
	if (const char *seed = std::getenv("VESK_SEED"); seed && *seed)
		c.seed = std::strtoull(seed, nullptr, 0);
	if (const char *shake = std::getenv("VESK_SHAKE"))
		c.shake = *shake && std::string(shake) != "0";
	return c;
}

void KernelTest::SetUp()
{
	kernel_ = std::make_unique<Kernel>(fixture_config());
}

void KernelTest::reboot(KernelConfig config)
{
	// The old kernel is destroyed before the new one is built, so two never exist at once.
	kernel_.reset();
	kernel_ = std::make_unique<Kernel>(std::move(config));
}

void KernelTest::TearDown()
{
	if (!kernel_)
		return;
	for (const auto &b : kernel_->bugs())
		ADD_FAILURE() << "kernel reported " << describe(b);
	if (HasFailure())
		std::fprintf(stderr, "seed %llu\n--- kernel log ---\n%s",
			     (unsigned long long)kernel_->config().seed, dmesg().c_str());
	if (HasFailure() && kernel_->config().shake)
		std::fprintf(stderr, "(shaken: rerun with VESK_SHAKE=1 VESK_SEED=%llu)\n",
			     (unsigned long long)kernel_->config().seed);
	// Unloading the modules and freeing the machine is checked too.
	kernel_->report_hook = [](const BugReport &b) {
		ADD_FAILURE() << "kernel reported at teardown " << describe(b);
	};
	kernel_.reset();
}

std::vector<BugReport> KernelTest::take_bugs(const std::string &kind)
{
	return kernel_->take_bugs(kind);
}

std::string KernelTest::dmesg() const
{
	return kernel_->area<LogArea>().dmesg();
}

bool KernelTest::log_has(const std::string &line) const
{
	return kernel_->area<LogArea>().has(line);
}

struct device_node *KernelTest::node(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	of_node_put(np);
	return np;
}

} // namespace vesk::test
