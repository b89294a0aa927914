/*
 * Builds the audio test rig on a HandsetTest. boot_audio boots the handset with the caller's knobs
 * after a knob of its own, creates the user space, then loads tonehall and, unless card is false,
 * the codec, amplifier and card modules, and checks that card 0's control node exists. use_board
 * replaces the whole machine with one loaded from a named device tree, so it has to run before
 * boot. The model accessors look models up by node name on whichever machine is current. TearDown
 * drops the user space before the base teardown runs.
 */
#include "audio_rig.h"

#include <linux/delay.h>
#include <linux/device.h>
#include <linux/platform_device.h>

#include "core/sched.h"
#include "module/loader.h"

namespace vesk::test {

void AudioRig::boot_audio(const std::vector<handset::KnobSetting> &knobs, bool card)
{
	// The panel scanning out the boot picture is no part of these tests.
	std::vector<handset::KnobSetting> all = {{"decon0", "te_stops", "1"}};
	all.insert(all.end(), knobs.begin(), knobs.end());
	boot(all);
	user_ = std::make_unique<User>();
	ASSERT_EQ(modprobe("tonehall"), 0) << dmesg();
	if (card) {
		ASSERT_EQ(modprobe("snd_soc_cs47l92"), 0) << dmesg();
		ASSERT_EQ(modprobe("snd_soc_cs35l41_i2c"), 0) << dmesg();
		ASSERT_EQ(modprobe("tonecard"), 0) << dmesg();
		run_ms(1);
		ASSERT_TRUE(user().exists("/dev/snd/controlC0")) << dmesg();
	}
}

void AudioRig::use_board(const std::string &name)
{
	// The old machine is destroyed before the new one is built, so two machines never exist at the
	// same time.
	machine_.reset();
	machine_ = std::make_unique<handset::Machine>();
	machine_->kernel().report_hook = nullptr;
	std::string err;
	ASSERT_TRUE(machine_->load_board(std::string(AUDIO_DTB_DIR) + "/" + name + ".dtb", err)) << err;
}

void AudioRig::TearDown()
{
	user_.reset();
	HandsetTest::TearDown();
}

void AudioRig::run_ms(unsigned ms)
{
	msleep(ms);
}

uint64_t AudioRig::now_ns() const
{
	return sched().now();
}

hw::Abox &AudioRig::abox()
{
	return *dynamic_cast<hw::Abox *>(machine().model("abox"));
}

hw::Cs47l93 &AudioRig::codec()
{
	return *dynamic_cast<hw::Cs47l93 *>(machine().model("codec@1a"));
}

hw::Cs35l41 &AudioRig::amp(int i)
{
	// Any nonzero i selects amplifier@41, and zero selects amplifier@40.
	return *dynamic_cast<hw::Cs35l41 *>(machine().model(i ? "amplifier@41" : "amplifier@40"));
}

struct device *AudioRig::abox_dev()
{
	// bus_find_device_by_name takes a reference on the device it returns, so callers drop it with
	// put_device.
	return bus_find_device_by_name(&platform_bus_type, nullptr, "18c50000.abox");
}

} // namespace vesk::test
