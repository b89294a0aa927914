#include "caller.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk {

namespace {

struct Symbol {
	uint64_t start, size;
	std::string name;
};

// The function symbols of one object file, from its full symbol table (the
// dynamic one lacks static functions, which most driver callbacks are).
class SymbolTable {
public:
	// If open, size or mapping fails, the table stays empty and find returns nullptr for every
	// offset.
	explicit SymbolTable(const std::string &path)
	{
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return;
		struct stat st;
		if (fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(Elf64_Ehdr)) {
			void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
			if (p != MAP_FAILED) {
				read(static_cast<const uint8_t *>(p), (size_t)st.st_size);
				munmap(p, (size_t)st.st_size);
			}
		}
		close(fd);
	}

	const Symbol *find(uint64_t off) const
	{
		// Steps back from the first start above off to the symbol starting at or below it. With
		// start 0x1000 and size 0x20, off 0x1010 is covered and 0x1030 is not; a zero size matches
		// only its start.
		auto it = syms_.upper_bound(off);
		if (it == syms_.begin())
			return nullptr;
		--it;
		const Symbol &s = it->second;
		return off - s.start < (s.size ? s.size : 1) ? &s : nullptr;
	}

private:
	void read(const uint8_t *base, size_t len)
	{
		auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
		if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
		    eh->e_shoff + (uint64_t)eh->e_shnum * sizeof(Elf64_Shdr) > len)
			return;
		auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
		// The full table is tried first, and the dynamic one is read only when the full one yields
		// no function symbols.
		for (int want : {SHT_SYMTAB, SHT_DYNSYM}) {
			for (unsigned i = 0; i < eh->e_shnum; i++) {
				if (sh[i].sh_type != (unsigned)want || sh[i].sh_link >= eh->e_shnum)
					continue;
				const Elf64_Shdr &strs = sh[sh[i].sh_link];
				if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len)
					continue;
				auto *sym = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
				size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
				const char *names = reinterpret_cast<const char *>(base + strs.sh_offset);
				for (size_t k = 0; k < n; k++) {
					if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || !sym[k].st_value ||
					    sym[k].st_name >= strs.sh_size)
						continue;
					// try_emplace keeps the first symbol seen at an address, so a later alias
					// there does not replace it.
					syms_.try_emplace(sym[k].st_value,
							  Symbol{sym[k].st_value, sym[k].st_size, names + sym[k].st_name});
				}
			}
			if (!syms_.empty())
				return;
		}
	}

	std::map<uint64_t, Symbol> syms_;
};

struct Object {
	std::string path;
	uintptr_t base = 0;
};

bool object_of(const void *addr, Object &out)
{
	struct Query {
		uintptr_t addr;
		Object *out;
		bool found;
	} q{reinterpret_cast<uintptr_t>(addr), &out, false};
	dl_iterate_phdr(
		[](struct dl_phdr_info *info, size_t, void *data) {
			auto *q = static_cast<Query *>(data);
			for (int i = 0; i < info->dlpi_phnum; i++) {
				const auto &ph = info->dlpi_phdr[i];
				if (ph.p_type != PT_LOAD)
					continue;
				// dlpi_addr is the load bias, so an address minus it is the link-time address that
				// symbol values use.
				uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
				if (q->addr >= lo && q->addr < lo + ph.p_memsz) {
					// The main program comes with an empty name, so it is read through
					// /proc/self/exe.
					q->out->path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name
											  : "/proc/self/exe";
					q->out->base = info->dlpi_addr;
					q->found = true;
					return 1;
				}
			}
			return 0;
		},
		&q);
	return q.found;
}

const SymbolTable &symbols(const std::string &path)
{
	static std::mutex lock;
	static std::map<std::string, std::unique_ptr<SymbolTable>> tables;
	std::lock_guard g(lock);
	// Each path is parsed once, under the lock, and its table lives for the whole process, so the
	// returned reference stays valid.
	auto &t = tables[path];
	if (!t)
		t = std::make_unique<SymbolTable>(path);
	return *t;
}

std::string demangle(const std::string &name)
{
	int status = 0;
	char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
	// A name that fails to demangle, such as a C function's, is returned as it is.
	if (!d)
		return name;
	std::string out = d;
	std::free(d);
	return out;
}

bool ends_with(const std::string &s, const char *tail)
{
	size_t n = strlen(tail);
	return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

uintptr_t own_base()
{
	static const uintptr_t base = [] {
		Object o;
		return object_of(reinterpret_cast<const void *>(&own_base), o) ? o.base : 0;
	}();
	return base;
}

// Frames worth naming: modules and the program itself, not the C++ runtime.
bool nameable(const Object &o)
{
	return ends_with(o.path, ".ko") || o.path == "/proc/self/exe";
}

bool from_stand_in(const char *file)
{
	// Test sources under tests/sim/kernel/ count as outside even though their path contains
	// sim/kernel/.
	return strstr(file, "sim/kernel/") && !strstr(file, "tests/sim/kernel/");
}

} // namespace

std::string symbolize(const void *addr)
{
	Object o;
	if (!object_of(addr, o))
		return "?";
	uint64_t off = reinterpret_cast<uintptr_t>(addr) - o.base;
	std::string module;
	if (ends_with(o.path, ".ko")) {
		size_t slash = o.path.rfind('/');
		module = o.path.substr(slash == std::string::npos ? 0 : slash + 1);
		// Drops the .ko suffix: dir/foo.ko becomes foo, and the result reads like bar+0x10/0x40
		// [foo].
		module.resize(module.size() - 3);
	}
	char buf[64];
	std::string text;
	if (const Symbol *s = symbols(o.path).find(off)) {
		std::snprintf(buf, sizeof(buf), "+0x%llx/0x%llx", (unsigned long long)(off - s->start),
			      (unsigned long long)s->size);
		text = demangle(s->name) + buf;
	} else {
		std::snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)off);
		text = buf;
	}
	return module.empty() ? text : text + " [" + module + "]";
}

bool in_stand_in(const void *addr)
{
	Object o;
	return object_of(addr, o) && o.base == own_base();
}

bool in_nameable(const void *addr)
{
	Object o;
	return object_of(addr, o) && o.base != own_base() && nameable(o);
}

std::string call_site(const char *file, int line)
{
	if (file && !from_stand_in(file))
		return std::string(file) + ":" + std::to_string(line);
	if (const void *caller = outside_caller())
		return symbolize(caller);
	return file ? std::string(file) + ":" + std::to_string(line) : std::string();
}

const void *outside_caller()
{
	void *frames[48];
	int n = backtrace(frames, 48);
	// Frame 0 lies inside this function, so the walk starts at 1, and at most 48 frames are looked
	// at.
	for (int i = 1; i < n; i++) {
		Object o;
		if (!object_of(frames[i], o) || o.base == own_base() || !nameable(o))
			continue;
		// A return address points after the call; step back into it.
		return static_cast<const char *>(frames[i]) - 1;
	}
	return nullptr;
}

} // namespace vesk
