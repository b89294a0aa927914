// A small ASoC card for the tests: a CPU component whose streams run on a
// period timer, a codec with register-backed widgets, and a card with a
// headphone, a microphone and pin switches on three links (the third with
// the dummy codec).
#pragma once

#include <sound/soc.h>
#include <linux/hrtimer.h>
#include <linux/platform_device.h>

#include "kernel_fixture.h"

#include <map>
#include <string>
#include <vector>

namespace vesk::test {

struct SoundTrace {
	std::vector<std::string> calls;          // callbacks in order
	std::map<unsigned, unsigned> codec_regs; // codec register file
	std::vector<std::pair<unsigned, unsigned>> codec_writes;
	std::vector<std::string> bias;           // "card:ctx:level" before each step
	std::vector<unsigned> cpu_fmt, codec_fmt; // every set_fmt, in order
	std::vector<unsigned char> played;       // what the CPU side took from playback buffers
	bool fail_codec_hw_params = false;
};

SoundTrace &sound_trace();

class SoundCardTest : public KernelTest {
protected:
	void SetUp() override;
	void TearDown() override;
	// Devices and drivers in the order given; the card device last unless told.
	void add_cpu();
	void add_codec();
	void add_card();
	void remove_codec();
	std::vector<std::string> calls_since(size_t from) const;
	std::vector<std::string> calls_matching(const std::string &prefix, size_t from = 0) const;

	struct platform_device *cpu = nullptr, *codec = nullptr, *card = nullptr;
};

} // namespace vesk::test
