/*
 * Builds a block's registers from a table indexed by offset, and turns each bus access into 32-bit
 * register accesses with a byte-lane mask. read() and write() check size and alignment, then
 * read32() and write32() apply the ro, w1c and clear-on-read masks and run the hooks. Misuse goes
 * to the checker, when one is set, under the block's name, and trace sees each access that passed
 * the size checks.
 */
#include "register_block.h"

#include <cstdio>
#include <stdexcept>

namespace vesk::hw {

namespace {
std::string hex(uint64_t v, int digits)
{
	char buf[24];
	std::snprintf(buf, sizeof(buf), "0x%0*llx", digits, (unsigned long long)v);
	return buf;
}
} // namespace

RegisterBlock::RegisterBlock(std::string name, uint32_t size, std::vector<RegisterInfo> table,
			     ProtocolChecker *checker)
	: name_(std::move(name)), size_(size), checker_(checker)
{
	regs_.reserve(table.size());
	for (auto &info : table) {
		// Offsets must be word-aligned and fit: in a 0x1000 block, 0xffc is the last.
		if (info.offset % 4 || info.offset + 4 > size_)
			throw std::logic_error(name_ + ": register " + info.name + " at " +
					       hex(info.offset, 3) + " is misaligned or outside the block");
		// emplace fails on a duplicate offset.
		if (!index_.emplace(info.offset, regs_.size()).second)
			throw std::logic_error(name_ + ": two registers at " + hex(info.offset, 3));
		Register r;
		r.value = info.reset;
		r.info = std::move(info);
		regs_.push_back(std::move(r));
	}
}

void RegisterBlock::reset()
{
	for (auto &r : regs_) {
		r.value = r.info.reset;
		// Hooks do not run on reset.
		r.last_written = 0;
	}
}

Register *RegisterBlock::find(uint32_t offset)
{
	auto it = index_.find(offset);
	return it == index_.end() ? nullptr : &regs_[it->second];
}

Register &RegisterBlock::reg(uint32_t offset)
{
	Register *r = find(offset);
	if (!r)
		throw std::logic_error(name_ + ": no register at " + hex(offset, 3));
	return *r;
}

void RegisterBlock::report(std::string text)
{
	if (checker_)
		checker_->report(name_, std::move(text));
}

std::string RegisterBlock::describe(const RegisterAccess &a) const
{
	std::string s = name_ + (a.write ? ": write " : ": read ");
	if (a.name)
		s += std::string(a.name) + " ";
	s += "@" + hex(a.offset, 3) + " = " + hex(a.value, (int)a.size * 2);
	return s;
}

static bool bad_access(uint64_t offset, unsigned size, uint32_t block_size)
{
	if (size != 1 && size != 2 && size != 4 && size != 8)
		return true;
	// Accesses must be naturally aligned: two bytes at 0x6 pass, four bytes at 0x6 do not.
	if (offset % size)
		return true;
	return offset + size > block_size;
}

uint64_t RegisterBlock::read(uint64_t offset, unsigned size)
{
	if (bad_access(offset, size, size_)) {
		report("bad read of " + std::to_string(size) + " bytes at " + hex(offset, 3));
		return 0;
	}
	uint64_t v;
	if (size == 8) {
		uint64_t lo = read32((uint32_t)offset, ~0u);
		v = lo | (uint64_t)read32((uint32_t)offset + 4, ~0u) << 32;
	} else {
		// Two bytes at 0x6 give shift 16 and lanes 0xffff0000 of the word at 0x4, so the result is
		// that word's bits 31:16.
		unsigned shift = (unsigned)(offset & 3) * 8;
		uint32_t lanes = (size == 4 ? ~0u : ((1u << (size * 8)) - 1)) << shift;
		v = (read32((uint32_t)offset & ~3u, lanes) & lanes) >> shift;
	}
	if (trace) {
		Register *r = find((uint32_t)offset & ~3u);
		// The name is that of the word holding the accessed bytes.
		trace({false, (uint32_t)offset, size, v, r ? r->info.name.c_str() : nullptr});
	}
	return v;
}

void RegisterBlock::write(uint64_t offset, uint64_t value, unsigned size)
{
	if (bad_access(offset, size, size_)) {
		report("bad write of " + std::to_string(size) + " bytes at " + hex(offset, 3));
		return;
	}
	// Writes are traced before the masks and hooks apply.
	if (trace) {
		Register *r = find((uint32_t)offset & ~3u);
		trace({true, (uint32_t)offset, size, value, r ? r->info.name.c_str() : nullptr});
	}
	if (size == 8) {
		write32((uint32_t)offset, (uint32_t)value, ~0u);
		write32((uint32_t)offset + 4, (uint32_t)(value >> 32), ~0u);
		return;
	}
	unsigned shift = (unsigned)(offset & 3) * 8;
	uint32_t lanes = (size == 4 ? ~0u : ((1u << (size * 8)) - 1)) << shift;
	write32((uint32_t)offset & ~3u, (uint32_t)(value << shift) & lanes, lanes);
}

uint32_t RegisterBlock::read32(uint32_t offset, uint32_t lanes)
{
	Register *r = find(offset);
	if (!r) {
		if (!unknown_reads_zero)
			report("read of unknown register " + hex(offset, 3));
		return 0;
	}
	if (r->info.write_only) {
		report("read of write-only register " + r->info.name);
		return 0;
	}
	uint32_t v = r->value;
	// Clear-on-read touches only the lanes read, and post_read gets the value from before the
	// clear.
	r->value &= ~(r->info.cor & lanes);
	if (r->info.post_read)
		v = r->info.post_read(*r, v);
	return v;
}

void RegisterBlock::write32(uint32_t offset, uint32_t value, uint32_t lanes)
{
	Register *r = find(offset);
	if (!r) {
		report("write of unknown register " + hex(offset, 3) + " (" + hex(value, 8) + ")");
		return;
	}
	const RegisterInfo &info = r->info;
	// The write is reported but still stored.
	if (info.no_os_writes)
		report("write of " + info.name + ", which the OS must leave alone (" + hex(value, 8) + ")");
	uint32_t old = r->value;
	// Bits outside the lanes, ro bits and w1c bits keep their old value; then each w1c bit written
	// as 1 is cleared. With old 0xf and w1c 0x3, a 32-bit write of 0x1 stores 0x2.
	uint32_t keep = ~lanes | info.ro | info.w1c;
	uint32_t v = (old & keep) | (value & ~keep);
	v &= ~(value & lanes & info.w1c);
	// value arrives already shifted into its lanes, so the other bytes of the last write survive a
	// narrow write.
	r->last_written = (r->last_written & ~lanes) | value;
	if (info.pre_write)
		v = info.pre_write(*r, v);
	r->value = v;
	if (info.post_write)
		info.post_write(*r, v);
}

} // namespace vesk::hw
