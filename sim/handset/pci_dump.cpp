/*
 * Reads every PCI function listed in sysfs, writes all their configuration spaces to one hex dump
 * file and returns readable lines decoded from each. write_pci_dump walks the device directory and
 * wraps each function's config file in a Config, whose get() reads small fields by byte offset. It
 * passes that Config to decode(), which adds the function's sysfs irq, resource, modalias and
 * driver link to what the header and the power-management and PCI Express capabilities say. The
 * file is written once, after every function has been read, so a failed write still returns the
 * decoded lines.
 */
#include "pci_dump.h"

#include "fs/user.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk::handset {

namespace {

constexpr const char *DEVICES = "/sys/bus/pci/devices/";

struct Config {
	std::string raw;
	// Copies n bytes at offset `at` into the low bytes of v; a field that would run past the end
	// of what was read yields 0 rather than failing.
	uint32_t get(size_t at, size_t n) const
	{
		uint32_t v = 0;
		if (at + n <= raw.size())
			memcpy(&v, raw.data() + at, n);
		return v;
	}
	// Walks the capability list and returns the offset of the first capability with this id, or 0.
	// Bit 4 of the status word says whether a list exists at all. Offsets below 0x40 end the walk,
	// since they lie in the standard header. The 48-step limit stops a list that loops back on
	// itself.
	uint8_t cap(uint8_t id) const
	{
		if (!(get(0x06, 2) & 0x10))
			return 0;
		uint8_t pos = (uint8_t)get(0x34, 1);
		for (int ttl = 48; pos >= 0x40 && ttl; ttl--) {
			if (get(pos, 1) == id)
				return pos;
			pos = (uint8_t)get(pos + 1u, 1);
		}
		return 0;
	}
};

// Output longer than 159 characters is cut short by snprintf rather than overflowing buf.
std::string fmt(const char *f, auto... args)
{
	char buf[160];
	snprintf(buf, sizeof(buf), f, args...);
	return buf;
}

// Uses the largest unit that divides the size exactly: 0x100000 gives "1M", 4096 gives "4K", 1000
// stays "1000".
std::string size_text(uint64_t size)
{
	if (size >= (1u << 20) && !(size & ((1u << 20) - 1)))
		return std::to_string(size >> 20) + "M";
	if (size >= 1024 && !(size & 1023))
		return std::to_string(size >> 10) + "K";
	return std::to_string(size);
}

// "0000:01:00.0" -> "01:00.0", as lspci names functions in domain 0.
std::string short_name(const std::string &name)
{
	return name.rfind("0000:", 0) == 0 ? name.substr(5) : name;
}

std::vector<std::string> decode(User &user, const std::string &name, const Config &c)
{
	std::vector<std::string> out;
	std::string dir = std::string(DEVICES) + name + "/";
	std::string irq = user.read_file(dir + "irq");
	if (!irq.empty() && irq.back() == '\n')
		irq.pop_back();
	// Header type 1 is a bridge; the mask drops bit 7, which only marks a multi-function device.
	bool bridge = (c.get(0x0e, 1) & 0x7f) == 1;
	out.push_back(fmt("%s: %04x:%04x class %06x rev %02x, IRQ %s", name.c_str(), c.get(0, 2), c.get(2, 2),
			  c.get(0x09, 3), c.get(0x08, 1), irq.empty() || irq == "0" ? "none" : irq.c_str()));
	if (bridge) {
		out.push_back(fmt("%s: bus primary %u secondary %u subordinate %u", name.c_str(), c.get(0x18, 1),
				  c.get(0x19, 1), c.get(0x1a, 1)));
	} else {
		std::istringstream res(user.read_file(dir + "resource"));
		std::string line;
		// Each line of the resource file holds start, end and flags for one region, and the first
		// six lines are the BARs. An unused BAR has end 0 and is skipped, but still advances the
		// BAR number.
		for (int bar = 0; bar < 6 && std::getline(res, line); bar++) {
			unsigned long long start = 0, end = 0, flags = 0;
			if (sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) != 3 || !end)
				continue;
			// Bits 2:1 of a memory BAR equal to binary 10 mark a 64-bit BAR.
			bool is64 = (c.get(0x10 + 4u * bar, 1) & 0x6) == 0x4;
			out.push_back(fmt("%s: BAR%d memory at %08llx (%s-bit, size %s)", name.c_str(), bar, start,
					  is64 ? "64" : "32", size_text(end - start + 1).c_str()));
		}
	}
	// The driver bound through the device's alias, as udev would have loaded it.
	std::string alias = user.read_file(dir + "modalias"), driver;
	if (!alias.empty() && alias.back() == '\n')
		alias.pop_back();
	// The driver link points at the driver's directory, so only its last path element is kept.
	// With no '/' at all, rfind gives npos and npos+1 is 0, so the whole target is kept.
	if (user.readlink(dir + "driver", &driver) == 0)
		driver = driver.substr(driver.rfind('/') + 1);
	out.push_back(fmt("%s: driver %s, modalias %s", name.c_str(), driver.empty() ? "none" : driver.c_str(),
			  alias.c_str()));
	if (uint8_t pm = c.cap(0x01)) {
		// In the PM capability, PMC bits 11 to 15 list the states that can signal PME, D0 through
		// D3cold. CSR bit 8 is PME enable, and CSR bits 1:0 hold the current D state.
		uint32_t pmc = c.get(pm + 2u, 2), csr = c.get(pm + 4u, 2);
		std::string from;
		const char *states[] = {"D0", "D1", "D2", "D3hot", "D3cold"};
		for (int s = 0; s < 5; s++)
			if (pmc & (1u << (11 + s)))
				from += std::string(from.empty() ? "" : " ") + states[s];
		out.push_back(fmt("%s: PM: PME from %s, PME %s, now D%u", name.c_str(),
				  from.empty() ? "no state" : from.c_str(), (csr & 0x100) ? "enabled" : "disabled",
				  csr & 3));
	}
	if (uint8_t exp = c.cap(0x10)) {
		// Both words keep the link speed in bits 3:0 and the width in bits 9:4; for example, a
		// link status of 0x0012 prints as Gen2 x1.
		uint32_t lnkcap = c.get(exp + 0x0cu, 4), lnksta = c.get(exp + 0x12u, 2);
		out.push_back(fmt("%s: link Gen%u x%u (capable of Gen%u x%u)", name.c_str(), lnksta & 0xf,
				  (lnksta >> 4) & 0x3f, lnkcap & 0xf, (lnkcap >> 4) & 0x3f));
	}
	return out;
}

} // namespace

std::vector<std::string> write_pci_dump(User &user, const std::string &path, std::string &error)
{
	std::vector<std::string> decoded;
	std::ostringstream dump;
	for (const std::string &name : user.readdir(DEVICES)) {
		Config c{user.read_file(std::string(DEVICES) + name + "/config")};
		// Less than 64 bytes cannot hold the standard header that decode() reads, so such a
		// function is left out of both the dump and the decoded lines.
		if (c.raw.size() < 64)
			continue;
		// The word at 0x0a holds the class and subclass, the first two of the three class bytes
		// that decode() prints.
		dump << fmt("%s %04x: %04x:%04x (rev %02x)\n", short_name(name).c_str(), c.get(0x0a, 2), c.get(0, 2),
			    c.get(2, 2), c.get(0x08, 1));
		for (size_t row = 0; row < c.raw.size(); row += 16) {
			dump << fmt("%02zx:", row);
			for (size_t i = row; i < row + 16 && i < c.raw.size(); i++)
				dump << fmt(" %02x", (unsigned)(uint8_t)c.raw[i]);
			dump << "\n";
		}
		dump << "\n";
		for (auto &line : decode(user, name, c))
			decoded.push_back(std::move(line));
		// What a read of a function that does not answer returns.
		if (c.get(0, 2) == 0xffff && error.empty())
			error = name + ": configuration space reads ffff:ffff, the function does not answer";
	}
	std::ofstream out(path, std::ios::trunc);
	out << dump.str();
	out.close();
	// Checked after close() so that an error while flushing the stream is also caught.
	if (!out)
		error = path + ": cannot write";
	return decoded;
}

} // namespace vesk::handset
