// A driver's wrong step made on the bus instead of in the driver: the CPU's
// stores to one register land altered (or not at all) while this lives, so a
// test can show that a model reports the wrong value its hardware was given.
#pragma once

#include "mm/phys_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vesk::test {

class SpoiledStore {
public:
	// Gets the value the driver stores and returns what reaches the register;
	// nullopt drops the store.
	using Alter = std::function<std::optional<uint64_t>(uint64_t value)>;

	SpoiledStore(uint64_t reg_phys, Alter alter) : reg_(reg_phys), alter_(std::move(alter))
	{
		for (const auto &[base, r] : phys().regions())
			if (r.mmio && reg_phys - base < r.size) {
				base_ = base;
				size_ = r.size;
				name_ = r.name;
				ops_ = r.ops;
			}
		if (!size_) {
			ADD_FAILURE() << "no registers at " << std::hex << reg_phys;
			return;
		}
		MmioOps spoilt = ops_;
		spoilt.write = [this](uint64_t off, uint64_t v, unsigned size) {
			std::optional<uint64_t> w = base_ + off == reg_ ? alter_(v) : v;
			if (w)
				ops_.write(off, *w, size);
		};
		phys().remove(base_);
		EXPECT_EQ(phys().add_mmio(base_, size_, name_, spoilt), 0);
	}
	~SpoiledStore()
	{
		if (!size_)
			return;
		phys().remove(base_);
		phys().add_mmio(base_, size_, name_, ops_);
	}
	SpoiledStore(const SpoiledStore &) = delete;
	SpoiledStore &operator=(const SpoiledStore &) = delete;

private:
	uint64_t reg_;
	Alter alter_;
	uint64_t base_ = 0, size_ = 0;
	std::string name_;
	MmioOps ops_;
};

} // namespace vesk::test
