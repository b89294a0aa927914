#include "kernel_fixture.h"

#include "printk/log.h"

namespace vesk::test {

void KernelTest::SetUp()
{
	kernel_ = std::make_unique<Kernel>();
}

void KernelTest::reboot(KernelConfig config)
{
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

} // namespace vesk::test
