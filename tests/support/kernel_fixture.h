// A fresh machine per test. Any debug-check report the test did not take is a
// failure; a failing test prints its seed.
#pragma once

#include "core/kernel.h"

struct device_node;

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

// The configuration every fixture boots with: VESK_SEED=N picks the seed and
// VESK_SHAKE=1 turns on schedule shaking, so that any test can be rerun
// under another interleaving.
KernelConfig fixture_config();

class KernelTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	// Boots with this configuration instead of the default one.
	void reboot(KernelConfig config);
	Kernel &kernel() { return *kernel_; }
	// Reports of one kind, removed from the list the teardown checks.
	std::vector<BugReport> take_bugs(const std::string &kind);
	std::string dmesg() const;
	bool log_has(const std::string &line) const;
	// The device-tree node at path, or null; the tree keeps it, so the caller holds no reference.
	struct device_node *node(const char *path);

	std::unique_ptr<Kernel> kernel_;
};

} // namespace vesk::test
