// An Exynos System MMU in front of one bus master. The kernel programs it
// with a two-level page table in memory and the table's page frame number;
// while translation is enabled every access of the master is walked through
// that table (with a TLB that keeps translations until a flush), and an
// access to an unmapped address is refused, latched in the fault registers
// and raised on the interrupt line. Disabled, it passes addresses through.
//
// Page table (36-bit physical addresses kept >> 4 in 32-bit words): 4096
// first-level words, one per 1 MiB, where (table >> 4) | 1 points at a
// 1 KiB-aligned second-level table; 256 second-level words, one per 4 KiB
// page, where (page >> 4) | 2 maps the page. Any other word is a fault.
//
// Register window 0; interrupt 0 (level, while a fault is pending).
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <span>
#include <unordered_map>

namespace vesk::hw {

class SysMmu : public Model {
public:
	static constexpr uint32_t MMU_CTRL = 0x000;
	static constexpr uint32_t MMU_CFG = 0x004;
	static constexpr uint32_t MMU_STATUS = 0x008;
	static constexpr uint32_t PT_BASE_PFN = 0x00c;
	static constexpr uint32_t MMU_FLUSH = 0x010;
	static constexpr uint32_t MMU_FLUSH_ENTRY = 0x020;
	static constexpr uint32_t MMU_VERSION = 0x034;
	static constexpr uint32_t INT_STATUS = 0x060;
	static constexpr uint32_t INT_CLEAR = 0x064;
	static constexpr uint32_t FAULT_AR_VA = 0x070;
	static constexpr uint32_t FAULT_AW_VA = 0x080;

	static constexpr uint32_t CTRL_ENABLE = 1u << 0;
	static constexpr uint32_t INT_READ_FAULT = 1u << 0;
	static constexpr uint32_t INT_WRITE_FAULT = 1u << 1;
	static constexpr uint32_t VERSION = 0x70000000; // 7.0

	static constexpr uint32_t LV1_TABLE = 0x1;
	static constexpr uint32_t LV2_PAGE = 0x2;
	static constexpr uint64_t PAGE = 4096;

	// `memory` is what lies behind the MMU: the machine's physical memory.
	SysMmu(std::string name, ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override { return reg_index == 0 ? &regs_ : nullptr; }
	IrqLine *irq(size_t index) override { return index == 0 ? &irq_ : nullptr; }

	// What the master behind this MMU is given as its memory.
	PhysMemory &master_port() { return port_; }

	// The hardware's view, for tests.
	RegisterBlock &regs() { return regs_; }
	bool enabled() { return (regs_.value(MMU_CTRL) & CTRL_ENABLE) != 0; }
	uint64_t faults() const { return faults_; }
	size_t tlb_entries() const { return tlb_.size(); }

private:
	class Port : public PhysMemory {
	public:
		explicit Port(SysMmu &mmu) : mmu_(mmu) {}
		bool read(uint64_t addr, std::span<uint8_t> out) override;
		bool write(uint64_t addr, std::span<const uint8_t> in) override;

	private:
		SysMmu &mmu_;
	};

	// The physical page of an address, or false (and a fault) for none.
	bool translate(uint64_t va, bool write, uint64_t &pa);
	bool walk(uint64_t va, uint64_t &page_pa);
	void fault(uint64_t va, bool write);
	void update_irq();

	ModelContext &ctx_;
	IrqLine irq_;
	RegisterBlock regs_;
	Port port_{*this};
	std::unordered_map<uint64_t, uint64_t> tlb_; // virtual page -> physical page
	uint64_t faults_ = 0;
};

} // namespace vesk::hw
