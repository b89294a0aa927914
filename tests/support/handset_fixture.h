// A booted virtual handset per test: the board's tree, its models, the
// platform devices; modules are loaded by the test. Kernel reports and
// protocol violations the test did not take fail it.
#pragma once

#include "machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

class HandsetTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	// The compiled device tree the machine is built from.
	virtual std::string board_dtb() const { return VESK_BOARD_DTB; }
	// Changes the kernel's configuration (seed, shaking) before the machine is built.
	virtual void configure(KernelConfig &config) { (void)config; }
	// Where the machine's firmware files are looked up.
	virtual std::string firmware_dir() const { return VESK_FIRMWARE_DIR; }
	// The kernel command line the machine boots with.
	virtual std::string kernel_cmdline() const { return ""; }
	// Boots with these model knobs set first (the bootloader's state, faults).
	void boot(const std::vector<handset::KnobSetting> &knobs = {});
	handset::Machine &machine() { return *machine_; }
	std::vector<BugReport> take_bugs(const std::string &kind);
	std::string dmesg() const;
	bool log_has(const std::string &line) const;
	// Log lines that contain `text`.
	std::vector<std::string> log_matching(const std::string &text) const;
	// Writes a sleep state to /sys/power/state, with a hardware wakeup after
	// `wake_ms` of virtual time; returns 0 or the write's error.
	int sleep(unsigned int wake_ms, const std::string &state = "freeze");

	std::unique_ptr<handset::Machine> machine_;
	bool booted_ = false;
};

} // namespace vesk::test
