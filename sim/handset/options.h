// The vesk-handset command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::handset {

struct KnobSetting {
	std::string model, knob, value;
};

struct Options {
	std::string dtb;
	uint64_t seed = 1;
	bool shake = false; // extra switch points; the seed picks the interleaving
	std::vector<KnobSetting> knobs;
	std::string scenario = "idle";
	uint64_t for_ns = 10'000'000'000ull; // virtual
	std::string firmware_dir = VESK_FIRMWARE_DIR; // the build's generated files
	std::string cmdline = "console=ttySAC0,115200 brcmfmac.host_wake=gpa2:3";
	std::string png_dir = "."; // where the panel's picture is written at the end
	std::string wav_dir = "."; // where the sound the amplifiers played and the recording go
	bool help = false;
};

// Empty on success, else the message for the user.
std::string parse_options(const std::vector<std::string> &args, Options &out);
// "MODEL.KNOB=VALUE"; the knob is after the last dot before '='.
bool parse_knob_setting(const std::string &text, KnobSetting &out);
std::string usage();

} // namespace vesk::handset
