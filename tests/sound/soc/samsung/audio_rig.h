// The handset's board with the ABOX, the codec and both amplifiers; tonehall,
// the codec and amplifier drivers and tonecard loaded as modprobe would.
#pragma once

#include <linux/device.h>

#include "alsa_pcm.h"
#include "handset_fixture.h"

#include "abox/abox.h"
#include "cirrus/cs35l41.h"
#include "cirrus/cs47l93.h"
#include "fs/user.h"

#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

class AudioRig : public HandsetTest {
protected:
	static constexpr const char *DEV = "exynos9820-abox 18c50000.abox: ";
	// Boots with these knobs (model, knob, value) and loads the audio modules.
	void boot_audio(const std::vector<handset::KnobSetting> &knobs = {}, bool card = true);
	void TearDown() override;
	// Replaces the board before boot with a variant from the test's device trees.
	void use_board(const std::string &name);
	void run_ms(unsigned ms);
	uint64_t now_ns() const;
	hw::Abox &abox();
	hw::Cs47l93 &codec();
	hw::Cs35l41 &amp(int i);
	uint32_t sfr(uint32_t off) { return abox().sfr().value(off); }
	uint32_t cmu(uint32_t off) { return abox().cmu().regs().value(off) & 0xFFFF; }
	struct device *abox_dev();

	// User space, made once the kernel runs.
	User &user() { return *user_; }
	std::unique_ptr<User> user_;
};

} // namespace vesk::test
