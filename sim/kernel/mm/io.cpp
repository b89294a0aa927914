// ioremap cookies and the MMIO accessors. A cookie is an address in a window
// of host address space that is never accessible, so a driver that
// dereferences one instead of using readl() faults at once.
#include <linux/io.h>
#include <linux/kernel.h>

#include "../core/sched.h"
#include "../core/caller.h"
#include "io_maps.h"
#include "phys_space.h"
#include "lib/fault_inject.h"
#include "ram_alias.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <atomic>
#include <map>
#include <optional>
#include <set>

namespace vesk {
namespace {

constexpr uint64_t page = 4096;
constexpr uint64_t window_size = 1ull << 30;

struct IoMapping {
	uintptr_t cookie;
	uint64_t size;
	phys_addr_t phys;
};

// RAM given out by memremap through a mapping of its own: memunmap takes
// the access away, so that a later access is caught and reported.
struct RamWindow {
	uintptr_t start;
	size_t len;
	phys_addr_t phys; // of start
	void *addr;	  // what memremap returned
	bool live;
};

// Windows taken away, readable from the fault handler without locks.
constexpr size_t max_dead = 256;
struct DeadWindow {
	std::atomic<uintptr_t> start{0}, end{0};
};
DeadWindow dead_windows[max_dead];
struct sigaction previous_segv;

void report_fault(uintptr_t at, uintptr_t pc)
{
	char text[128];
	snprintf(text, sizeof(text), "access at %p to RAM after memunmap", reinterpret_cast<void *>(at));
	printk(KERN_ERR "BUG: %s\n", text);
	// The faulting instruction, or when it lies in the C library's memset
	// or memcpy, the first driver, model or test frame beyond it.
	auto *at_pc = reinterpret_cast<void *>(pc);
	std::string where = in_nameable(at_pc) ? std::string() : call_site();
	report_bug("use-after-unmap", text, where.empty() ? symbolize(at_pc) : where);
}

// A CPU access to a window memunmap took away: reported once, then the
// window reads as fresh zeroed pages so that the run goes on.
void on_segv(int sig, siginfo_t *info, void *uctx)
{
	auto at = reinterpret_cast<uintptr_t>(info->si_addr);
	for (auto &w : dead_windows) {
		uintptr_t start = w.start.load(), end = w.end.load();
		if (!start || at < start || at >= end)
			continue;
		w.start = 0;
		mmap(reinterpret_cast<void *>(start), end - start, PROT_READ | PROT_WRITE,
		     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		uintptr_t pc = 0;
#if defined(__x86_64__)
		pc = (uintptr_t) static_cast<ucontext_t *>(uctx)->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
		pc = (uintptr_t) static_cast<ucontext_t *>(uctx)->uc_mcontext.pc;
#endif
		report_fault(at, pc);
		return;
	}
	// Not ours: whoever handled it before does.
	if ((previous_segv.sa_flags & SA_SIGINFO) && previous_segv.sa_sigaction) {
		previous_segv.sa_sigaction(sig, info, uctx);
		return;
	}
	if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
		previous_segv.sa_handler(sig);
		return;
	}
	signal(sig, SIG_DFL);
}

void catch_faults()
{
	static bool installed = [] {
		struct sigaction sa = {};
		sa.sa_sigaction = on_segv;
		// On the alternate stack when one is set (ASan sets one), so that a
		// stack overflow still reaches the handler we pass it on to.
		sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
		sigemptyset(&sa.sa_mask);
		return sigaction(SIGSEGV, &sa, &previous_segv) == 0;
	}();
	(void)installed;
}

void forget_dead(uintptr_t start)
{
	for (auto &w : dead_windows)
		if (w.start.load() == start)
			w.start = 0;
}

void add_dead(uintptr_t start, uintptr_t end)
{
	for (auto &w : dead_windows) {
		if (w.start.load())
			continue;
		w.end = end;
		w.start = start;
		return;
	}
}

struct IoMaps : Area {
	uint8_t *window = nullptr;
	uint64_t next = 0;
	std::map<uintptr_t, IoMapping> maps; // by cookie
	std::multiset<void *> memremaps;
	std::map<uintptr_t, RamWindow> ram_windows; // by start

	// The window holding [addr, addr + len), live or not.
	RamWindow *ram_window(const volatile void *addr, size_t len)
	{
		auto a = reinterpret_cast<uintptr_t>(addr);
		auto it = ram_windows.upper_bound(a);
		if (it == ram_windows.begin())
			return nullptr;
		--it;
		RamWindow &w = it->second;
		return a - w.start < w.len && len <= w.len - (a - w.start) ? &w : nullptr;
	}

	IoMaps()
	{
		void *w = mmap(nullptr, window_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		window = w == MAP_FAILED ? nullptr : static_cast<uint8_t *>(w);
	}
	~IoMaps() override
	{
		if (window)
			munmap(window, window_size);
		for (auto &[start, w] : ram_windows) {
			forget_dead(start);
			munmap(reinterpret_cast<void *>(start), w.len);
		}
	}

	const IoMapping *lookup(const volatile void *addr) const
	{
		auto a = reinterpret_cast<uintptr_t>(addr);
		auto it = maps.upper_bound(a);
		if (it == maps.begin())
			return nullptr;
		--it;
		return a - it->first < it->second.size ? &it->second : nullptr;
	}
};

IoMaps &iomaps()
{
	return Kernel::get().area<IoMaps>();
}

void *map_io(phys_addr_t phys, size_t size)
{
	if (!size || phys + size < phys)
		return nullptr;
	if (vesk::fault::inject(vesk::fault::Resource::Ioremap))
		return nullptr;
	PhysSpace &ps = vesk::phys();
	RamKind kind;
	if (ps.ram_ptr(phys, 1, &kind) && kind == RamKind::System) {
		char text[96];
		snprintf(text, sizeof(text), "ioremap on RAM at 0x%016llx - 0x%016llx", (unsigned long long)phys,
			 (unsigned long long)(phys + size - 1));
		printk(KERN_WARNING "%s\n", text);
		report_bug("warning", text);
		return nullptr;
	}
	IoMaps &m = iomaps();
	uint64_t offset = phys & (page - 1);
	uint64_t span = (offset + size + page - 1) & ~(page - 1);
	if (!m.window || span > window_size - m.next)
		return nullptr;
	auto cookie = reinterpret_cast<uintptr_t>(m.window + m.next + offset);
	m.next += span + page; // a guard page between mappings
	m.maps.emplace(cookie, IoMapping{cookie, size, phys});
	return reinterpret_cast<void *>(cookie);
}

// An accessor used on memremap'd RAM: its physical address, reported when
// memunmap took the mapping away.
std::optional<uint64_t> ram_window_phys(const volatile void *addr, size_t len, bool &dead)
{
	RamWindow *w = iomaps().ram_window(addr, len);
	dead = w && !w->live;
	if (!w)
		return std::nullopt;
	auto a = reinterpret_cast<uintptr_t>(addr);
	if (dead) {
		char text[128];
		snprintf(text, sizeof(text), "%zu-byte access at %p to RAM after memunmap", len,
			 const_cast<void *>(addr));
		printk(KERN_ERR "BUG: %s\n", text);
		report_bug("use-after-unmap", text);
		return std::nullopt;
	}
	return w->phys + (a - w->start);
}

// The physical address behind a cookie; a stray pointer is a kernel bug.
bool decode(const volatile void *addr, unsigned width, phys_addr_t &pa)
{
	const IoMapping *m = iomaps().lookup(addr);
	auto a = reinterpret_cast<uintptr_t>(addr);
	if (!m) {
		bool dead;
		if (auto ram = ram_window_phys(addr, width, dead)) {
			pa = *ram;
			return true;
		}
		if (dead)
			return false;
		// memremap'd RAM takes the same accessors, traced like MMIO.
		if (auto ram = vesk::phys().phys_of(const_cast<void *>(addr), width)) {
			pa = *ram;
			return true;
		}
	}
	if (!m || width > m->size - (a - m->cookie)) {
		char text[96];
		snprintf(text, sizeof(text), "%u-byte MMIO access at %p outside any ioremap", width,
			 const_cast<void *>(addr));
		report_bug("bad-mmio", text);
		return false;
	}
	pa = m->phys + (a - m->cookie);
	return true;
}

// An interrupt the access raised is taken at once, or where the seed says.
void mmio_point()
{
	Scheduler &s = sched();
	if (s.shaking())
		s.shake_point();
	else
		s.switch_point();
}

uint64_t io_read(const volatile void *addr, unsigned width)
{
	phys_addr_t p;
	uint64_t v = decode(addr, width, p) ? phys().io_read(p, width) : 0;
	mmio_point();
	return v;
}

void io_write(volatile void *addr, uint64_t v, unsigned width)
{
	phys_addr_t p;
	if (decode(addr, width, p))
		phys().io_write(p, v, width);
	mmio_point();
}

void barrier(Barrier b)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	phys().io_barrier(b);
}

} // namespace
} // namespace vesk

using vesk::Barrier;

size_t vesk::mm::io_mappings_of(uint64_t phys)
{
	size_t n = 0;
	for (const auto &[cookie, map] : iomaps().maps)
		if (phys >= map.phys && phys - map.phys < map.size)
			n++;
	return n;
}

size_t vesk::mm::io_mappings()
{
	return iomaps().maps.size();
}

void __iomem *ioremap(phys_addr_t phys, size_t size)
{
	return vesk::map_io(phys, size);
}

void __iomem *ioremap_wc(phys_addr_t phys, size_t size)
{
	return vesk::map_io(phys, size);
}

void iounmap(volatile void __iomem *addr)
{
	if (!addr)
		return;
	auto &m = vesk::iomaps();
	const vesk::IoMapping *map = m.lookup(addr);
	if (!map) {
		char text[64];
		snprintf(text, sizeof(text), "iounmap of %p, which is not mapped", const_cast<void *>(addr));
		printk(KERN_WARNING "%s\n", text);
		vesk::report_bug("warning", text);
		return;
	}
	m.maps.erase(map->cookie);
}

u8 readb_relaxed(const volatile void __iomem *addr) { return (u8)vesk::io_read(addr, 1); }
u16 readw_relaxed(const volatile void __iomem *addr) { return (u16)vesk::io_read(addr, 2); }
u32 readl_relaxed(const volatile void __iomem *addr) { return (u32)vesk::io_read(addr, 4); }
u64 readq_relaxed(const volatile void __iomem *addr) { return vesk::io_read(addr, 8); }
void writeb_relaxed(u8 v, volatile void __iomem *addr) { vesk::io_write(addr, v, 1); }
void writew_relaxed(u16 v, volatile void __iomem *addr) { vesk::io_write(addr, v, 2); }
void writel_relaxed(u32 v, volatile void __iomem *addr) { vesk::io_write(addr, v, 4); }
void writeq_relaxed(u64 v, volatile void __iomem *addr) { vesk::io_write(addr, v, 8); }

/* Ordered forms: a read completes before what follows, a write after what precedes. */
#define ORDERED_IO(bits, type)                                             \
	type read##bits(const volatile void __iomem *addr)                 \
	{                                                                  \
		type v = read##bits##_relaxed(addr);                       \
		vesk::barrier(Barrier::rmb);                               \
		return v;                                                  \
	}                                                                  \
	void write##bits(type v, volatile void __iomem *addr)              \
	{                                                                  \
		vesk::barrier(Barrier::wmb);                               \
		write##bits##_relaxed(v, addr);                            \
	}
ORDERED_IO(b, u8)
ORDERED_IO(w, u16)
ORDERED_IO(l, u32)
ORDERED_IO(q, u64)

// memremap'd RAM is copied as one block, with one switch point; *dead: the
// block lies in RAM memunmap took away (reported, nothing copied).
static bool ram_block(const volatile void *addr, size_t count, vesk::PhysSpace &ps, uint64_t &pa, bool &dead)
{
	dead = false;
	if (!count)
		return false;
	auto p = vesk::ram_window_phys(addr, count, dead);
	if (!p && !dead)
		p = ps.phys_of(const_cast<void *>(addr), count);
	if (!p)
		return false;
	pa = *p;
	return true;
}

void memcpy_fromio(void *to, const volatile void __iomem *from, size_t count)
{
	vesk::PhysSpace &ps = vesk::phys();
	uint64_t pa;
	bool dead;
	if (ram_block(from, count, ps, pa, dead) && ps.io_copy_from(pa, to, count)) {
		vesk::mmio_point();
		return;
	}
	if (dead) {
		memset(to, 0xff, count);
		return;
	}
	auto *dst = static_cast<u8 *>(to);
	auto src = reinterpret_cast<uintptr_t>(from);
	while (count) {
		if (src % 8 == 0 && count >= 8) {
			u64 v = readq_relaxed(reinterpret_cast<const volatile void *>(src));
			memcpy(dst, &v, 8);
			dst += 8, src += 8, count -= 8;
		} else {
			*dst++ = readb_relaxed(reinterpret_cast<const volatile void *>(src++));
			count--;
		}
	}
}

void memcpy_toio(volatile void __iomem *to, const void *from, size_t count)
{
	vesk::PhysSpace &ps = vesk::phys();
	uint64_t pa;
	bool dead;
	if (ram_block(to, count, ps, pa, dead) && ps.io_copy_to(pa, from, count)) {
		vesk::mmio_point();
		return;
	}
	if (dead)
		return;
	const auto *s = static_cast<const u8 *>(from);
	auto dst = reinterpret_cast<uintptr_t>(to);
	while (count) {
		if (dst % 8 == 0 && count >= 8) {
			u64 v;
			memcpy(&v, s, 8);
			writeq_relaxed(v, reinterpret_cast<volatile void *>(dst));
			s += 8, dst += 8, count -= 8;
		} else {
			writeb_relaxed(*s++, reinterpret_cast<volatile void *>(dst++));
			count--;
		}
	}
}

void memset_io(volatile void __iomem *addr, int value, size_t count)
{
	u64 pattern = 0x0101010101010101ull * (u8)value;
	auto dst = reinterpret_cast<uintptr_t>(addr);
	while (count) {
		if (dst % 8 == 0 && count >= 8) {
			writeq_relaxed(pattern, reinterpret_cast<volatile void *>(dst));
			dst += 8, count -= 8;
		} else {
			writeb_relaxed((u8)value, reinterpret_cast<volatile void *>(dst++));
			count--;
		}
	}
}

void mb(void) { vesk::barrier(Barrier::mb); }
void rmb(void) { vesk::barrier(Barrier::rmb); }
void wmb(void) { vesk::barrier(Barrier::wmb); }
void dma_rmb(void) { vesk::barrier(Barrier::dma_rmb); }
void dma_wmb(void) { vesk::barrier(Barrier::dma_wmb); }

void *memremap(phys_addr_t offset, size_t size, unsigned long flags)
{
	if (!size || !(flags & (MEMREMAP_WB | MEMREMAP_WT | MEMREMAP_WC)))
		return nullptr;
	void *p = vesk::phys().ram_ptr(offset, size);
	if (!p)
		return nullptr;
	auto &m = vesk::iomaps();
	void *base;
	size_t len;
	if (void *again = vesk::mm::map_ram_again(p, size, &base, &len)) {
		vesk::catch_faults();
		auto start = reinterpret_cast<uintptr_t>(base);
		phys_addr_t phys = offset - (reinterpret_cast<uintptr_t>(again) - start);
		m.ram_windows[start] = vesk::RamWindow{start, len, phys, again, true};
		p = again;
	}
	m.memremaps.insert(p);
	return p;
}

void memunmap(void *addr)
{
	auto &set = vesk::iomaps().memremaps;
	auto it = set.find(addr);
	if (it == set.end()) {
		char text[64];
		snprintf(text, sizeof(text), "memunmap of %p, which is not mapped", addr);
		printk(KERN_WARNING "%s\n", text);
		vesk::report_bug("warning", text);
		return;
	}
	set.erase(it);
	// The pages stay reserved, out of reach, so that nothing else is
	// mapped where a stale pointer still points.
	if (vesk::RamWindow *w = vesk::iomaps().ram_window(addr, 1); w && w->addr == addr && w->live) {
		w->live = false;
		mprotect(reinterpret_cast<void *>(w->start), w->len, PROT_NONE);
		vesk::add_dead(w->start, w->start + w->len);
	}
}
