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
		ADD_FAILURE() << "kernel reported " << b.kind << ": " << b.text;
	if (HasFailure())
		std::fprintf(stderr, "seed %llu\n--- kernel log ---\n%s",
			     (unsigned long long)kernel_->config().seed, dmesg().c_str());
	kernel_.reset();
}

std::vector<BugReport> KernelTest::take_bugs(const std::string &kind)
{
	std::vector<BugReport> all = kernel_->take_bugs(), match;
	for (auto &b : all) {
		if (b.kind == kind)
			match.push_back(b);
		else
			kernel_->report_bug(b.kind, b.text);
	}
	return match;
}

std::string KernelTest::dmesg() const
{
	return kernel_->area<LogArea>().dmesg();
}

bool KernelTest::log_has(const std::string &line) const
{
	for (const auto &r : kernel_->area<LogArea>().records)
		if (r.text == line)
			return true;
	return false;
}

} // namespace vesk::test
