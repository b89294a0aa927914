/*
 * Models a system MMU that translates a bus master's addresses through a two-level page table in
 * memory. translate() looks in a TLB keyed by page number and walks the table on a miss, caching
 * the result. A failed walk latches the faulting address, sets a status bit and raises the
 * interrupt line. Port splits each access at page boundaries so every page is translated on its
 * own.
 */
#include "sysmmu.h"

#include <algorithm>

namespace vesk::hw {

SysMmu::SysMmu(std::string name, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx),
	  regs_(this->name(),
		0x1000,
		{
			{.name = "MMU_CTRL", .offset = MMU_CTRL},
			{.name = "MMU_CFG", .offset = MMU_CFG},
			{.name = "MMU_STATUS", .offset = MMU_STATUS, .ro = ~0u},
			{.name = "PT_BASE_PFN", .offset = PT_BASE_PFN},
			{.name = "MMU_FLUSH",
			 .offset = MMU_FLUSH,
			 .write_only = true,
			 .post_write = [this](Register &, uint32_t v) {
				 // Only bit 0 drops every cached translation; other bits do nothing.
				 if (v & 1)
					 tlb_.clear();
			 }},
			{.name = "MMU_FLUSH_ENTRY",
			 .offset = MMU_FLUSH_ENTRY,
			 .write_only = true,
			 .post_write = [this](Register &, uint32_t va) { tlb_.erase(va / PAGE); }},
			{.name = "MMU_VERSION", .offset = MMU_VERSION, .reset = VERSION, .ro = ~0u},
			{.name = "INT_STATUS", .offset = INT_STATUS, .ro = ~0u},
			{.name = "INT_CLEAR",
			 .offset = INT_CLEAR,
			 .write_only = true,
			 .post_write = [this](Register &, uint32_t v) {
				 // INT_STATUS is read-only on the bus, so written 1s clear it here, and the line
				 // drops once no bit is left.
				 regs_.value(INT_STATUS) &= ~v;
				 update_irq();
			 }},
			{.name = "FAULT_AR_VA", .offset = FAULT_AR_VA, .ro = ~0u},
			{.name = "FAULT_AW_VA", .offset = FAULT_AW_VA, .ro = ~0u},
		},
		&ctx.checker)
{
	regs_.reset();
}

bool SysMmu::walk(uint64_t va, uint64_t &page_pa)
{
	uint64_t table = uint64_t(regs_.value(PT_BASE_PFN)) * PAGE;
	uint32_t lv1;
	// va 0x00345678 reads level-1 entry 3 at table + 12, then level-2 entry 0x45 at offset 0x114
	// of its table.
	if (!ctx_.memory.read32(table + (va >> 20) * 4, lv1) || (lv1 & 3) != LV1_TABLE)
		return false;
	// Descriptor 0x1234, with its type in bits 0-1, names a level-2 table at 0x12340.
	uint64_t lv2_table = uint64_t(lv1 & ~3u) << 4;
	uint32_t lv2;
	if (!ctx_.memory.read32(lv2_table + ((va >> 12) & 0xff) * 4, lv2) || (lv2 & 3) != LV2_PAGE)
		return false;
	page_pa = uint64_t(lv2 & ~0xffu) << 4;
	return true;
}

bool SysMmu::translate(uint64_t va, bool write, uint64_t &pa)
{
	if (!enabled()) {
		pa = va;
		return true;
	}
	// The master's address bus is 32 bits wide.
	uint64_t page_pa = 0;
	// Cached pages stay valid after the table changes, until MMU_FLUSH or MMU_FLUSH_ENTRY drops
	// them.
	auto hit = tlb_.find(va / PAGE);
	if (hit != tlb_.end()) {
		page_pa = hit->second;
	} else if (va >> 32 || !walk(va, page_pa)) {
		fault(va, write);
		return false;
	} else {
		tlb_.emplace(va / PAGE, page_pa);
	}
	pa = page_pa | (va & (PAGE - 1));
	return true;
}

void SysMmu::fault(uint64_t va, bool write)
{
	faults_++;
	// faults_ counts every fault, whether it is latched or not.
	uint32_t bit = write ? INT_WRITE_FAULT : INT_READ_FAULT;
	// The first fault of each direction stays latched until it is cleared.
	if (!(regs_.value(INT_STATUS) & bit)) {
		regs_.value(write ? FAULT_AW_VA : FAULT_AR_VA) = uint32_t(va);
		regs_.value(INT_STATUS) |= bit;
	}
	update_irq();
}

void SysMmu::update_irq()
{
	irq_.set_level(regs_.value(INT_STATUS) != 0);
}

// Accesses go page by page: each page has its own translation.
bool SysMmu::Port::read(uint64_t addr, std::span<uint8_t> out)
{
	while (!out.empty()) {
		size_t n = std::min<uint64_t>(out.size(), PAGE - (addr & (PAGE - 1)));
		uint64_t pa;
		// A failing page ends the access, and the pages before it have already been transferred.
		if (!mmu_.translate(addr, false, pa) || !mmu_.ctx_.memory.read(pa, out.first(n)))
			return false;
		out = out.subspan(n);
		addr += n;
	}
	return true;
}

bool SysMmu::Port::write(uint64_t addr, std::span<const uint8_t> in)
{
	while (!in.empty()) {
		size_t n = std::min<uint64_t>(in.size(), PAGE - (addr & (PAGE - 1)));
		uint64_t pa;
		if (!mmu_.translate(addr, true, pa) || !mmu_.ctx_.memory.write(pa, in.first(n)))
			return false;
		in = in.subspan(n);
		addr += n;
	}
	return true;
}

} // namespace vesk::hw
