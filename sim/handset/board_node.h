// A device-tree node as the board wiring needs it to attach a model: where
// its registers are, which interrupt lines it drives, and its properties.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk::handset {

struct BoardReg {
	uint64_t phys;
	uint64_t size;
	std::string name; // from "reg-names", empty without
};

struct BoardNode {
	std::vector<std::string> compatible; // most specific first
	std::string name;                    // "decon@19050000"
	std::vector<BoardReg> regs;
	std::vector<unsigned> interrupts;     // GIC SPI numbers
	std::map<std::string, std::vector<uint8_t>> properties; // raw, big-endian cells
	std::string parent; // the parent node's name ("i2c@10900000")

	// A property's 32-bit cell, or fallback when it is missing or short.
	uint32_t u32(const std::string &prop, size_t index = 0, uint32_t fallback = 0) const;
	bool has(const std::string &prop) const { return properties.count(prop) != 0; }
};


} // namespace vesk::handset
