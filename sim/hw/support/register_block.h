// A model's registers described as data, after QEMU's register API: each
// register has a name, an offset, a reset value, read-only, write-one-to-clear
// and clear-on-read bits, and hooks where a register does something. The block
// decodes 8/16/32/64-bit accesses (a 64-bit access is the register at the
// offset, then the one after it), applies the masks and runs the hooks.
#pragma once

#include "mmio_device.h"
#include "protocol_checker.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::hw {

struct Register;

struct RegisterInfo {
	std::string name;
	uint32_t offset = 0;
	uint32_t reset = 0;
	uint32_t ro = 0;  // bits a write leaves as they are
	uint32_t w1c = 0; // bits a written 1 clears and a written 0 leaves
	uint32_t cor = 0; // bits a read clears
	bool write_only = false; // a read is the driver's mistake (FIFO ports)
	// Set up by firmware before the OS runs (or read-only status): a write
	// from the OS is reported, and still stored as the hardware would.
	bool no_os_writes = false;
	// Gets the value about to be stored (masks applied) and returns what to store.
	std::function<uint32_t(Register &, uint32_t value)> pre_write;
	// Runs after the store with the stored value.
	std::function<void(Register &, uint32_t value)> post_write;
	// Gets the value read (before clear-on-read) and returns what the bus sees.
	std::function<uint32_t(Register &, uint32_t value)> post_read;
};

struct Register {
	RegisterInfo info;
	uint32_t value = 0;
	// The raw value of the last write, before any mask (a FIFO port's word).
	uint32_t last_written = 0;
};

struct RegisterAccess {
	bool write;
	uint32_t offset;
	unsigned size;
	uint64_t value;
	const char *name; // nullptr: no register there
};

class RegisterBlock : public MmioDevice {
public:
	// Throws std::logic_error for a table that overlaps itself or leaves the block.
	RegisterBlock(std::string name, uint32_t size, std::vector<RegisterInfo> table,
		      ProtocolChecker *checker = nullptr);

	uint64_t read(uint64_t offset, unsigned size) override;
	void write(uint64_t offset, uint64_t value, unsigned size) override;

	const std::string &name() const { return name_; }
	uint32_t size() const { return size_; }
	void reset();

	// The model's side: registers as the hardware holds them, no side effects.
	Register &reg(uint32_t offset);
	uint32_t &value(uint32_t offset) { return reg(offset).value; }
	bool has(uint32_t offset) const { return index_.count(offset) != 0; }

	void set_checker(ProtocolChecker *checker) { checker_ = checker; }
	// Reports a misuse in this block's name.
	void report(std::string text);

	// Offsets outside the table read 0 without a report (blocks whose reserved
	// words a driver's register dump walks over). Writes there are still reported.
	bool unknown_reads_zero = false;

	// Every bus access, in order, when set.
	std::function<void(const RegisterAccess &)> trace;
	// "decon: read DECON_CTRL @0x000 = 0x00000113"
	std::string describe(const RegisterAccess &a) const;

private:
	uint32_t read32(uint32_t offset, uint32_t lanes);
	void write32(uint32_t offset, uint32_t value, uint32_t lanes);
	Register *find(uint32_t offset);

	std::string name_;
	uint32_t size_;
	std::vector<Register> regs_;
	std::unordered_map<uint32_t, size_t> index_;
	ProtocolChecker *checker_;
};

} // namespace vesk::hw
