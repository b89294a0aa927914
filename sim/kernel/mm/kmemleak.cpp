/*
 * Notes each kernel allocation made while the kernel is alive in one mutex-guarded table keyed by
 * block address, with its size, the return address to blame and a running sequence number.
 * Allocators call note_alloc, note_free and note_realloc, and AllocCaller with alloc_caller lets
 * the outermost entry point of a nested allocation lend its caller to the inner ones through a
 * thread-local. At module unload, report_leaks_of_module names blocks whose caller lies in the
 * module's loaded segments and leaves them allocated. At teardown, report_leaks_at_teardown names
 * the rest and frees every block, both in allocation order.
 */
#include "kmemleak.h"

#include <linux/printk.h>

#include "core/caller.h"
#include "core/kernel.h"
#include "core/module_context.h"
#include "module/leftovers.h"

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace vesk::mm {

namespace {

struct Allocation {
	size_t size;
	const void *caller;
	uint64_t seq;	// allocation order, for reports in that order
	bool reported; // told once at module unload, freed at the machine's end
};

struct Table {
	std::mutex lock;
	std::unordered_map<const void *, Allocation> live;
	// Incremented under the lock for each noted allocation, so a block moved by realloc gets a
	// new, later number.
	uint64_t seq = 0;
};

Table &table()
{
	// Never deleted, so the table is not destroyed along with other statics at process exit.
	static Table *t = new Table;
	return *t;
}

// Null unless an AllocCaller is live on this thread; otherwise it holds the caller the outermost
// one was given.
thread_local const void *outer_caller;

std::string describe_object(const void *p, const Allocation &a)
{
	char head[96];
	std::snprintf(head, sizeof(head), "unreferenced object 0x%llx (size %zu), allocated by ",
		      (unsigned long long)(uintptr_t)p, a.size);
	// A return address points just past the call instruction, so stepping back one byte makes
	// symbolize land inside the call itself.
	return head + symbolize(static_cast<const char *>(a.caller) - 1);
}

void report(const std::string &text, const void *caller, bool log = true)
{
	// At the machine's end the log is gone already.
	if (log)
		printk(KERN_ERR "kmemleak: %s\n", text.c_str());
	report_bug("leak", text, symbolize(static_cast<const char *>(caller) - 1));
}

// The address ranges a loaded object's segments span.
std::vector<std::pair<uintptr_t, uintptr_t>> segments_of(const void *object)
{
	struct Query {
		const link_map *map;
		std::vector<std::pair<uintptr_t, uintptr_t>> out;
	} q{static_cast<const link_map *>(object), {}};
	// A null object yields no segments, so report_leaks_of_module then matches no caller.
	if (!q.map)
		return {};
	dl_iterate_phdr(
		[](struct dl_phdr_info *info, size_t, void *data) {
			auto *q = static_cast<Query *>(data);
			// The object is matched by both load base and file name; any other object returns 0 so
			// the walk continues.
			if (info->dlpi_addr != q->map->l_addr || !info->dlpi_name ||
			    std::string(info->dlpi_name) != q->map->l_name)
				return 0;
			for (int i = 0; i < info->dlpi_phnum; i++) {
				const auto &ph = info->dlpi_phdr[i];
				// Only PT_LOAD segments are mapped. Each spans p_memsz bytes from base plus
				// p_vaddr: base 0x7f0000000000, p_vaddr 0x1000 and p_memsz 0x2000 give
				// [0x7f0000001000, 0x7f0000003000).
				if (ph.p_type == PT_LOAD)
					q->out.emplace_back(info->dlpi_addr + ph.p_vaddr,
							    info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
			}
			// Nonzero stops dl_iterate_phdr after the matching object.
			return 1;
		},
		&q);
	return q.out;
}

} // namespace

// Only an AllocCaller built while none is live on the thread becomes outer and sets the caller. A
// nested one, such as kmemdup's inside kstrdup, leaves it alone.
AllocCaller::AllocCaller(const void *caller) : outer_(!outer_caller)
{
	if (outer_)
		outer_caller = caller;
}

AllocCaller::~AllocCaller()
{
	if (outer_)
		outer_caller = nullptr;
}

const void *alloc_caller(const void *own)
{
	return outer_caller ? outer_caller : own;
}

void note_alloc(const void *p, size_t size, const void *caller)
{
	// Failed allocations and allocations made while no kernel is alive are not tracked, so
	// note_free later returns 0 for them.
	if (!p || !Kernel::alive())
		return;
	Table &t = table();
	std::lock_guard g(t.lock);
	// Assignment replaces any entry left at a reused address instead of failing.
	t.live[p] = Allocation{size, caller, t.seq++, false};
}

size_t note_free(const void *p)
{
	if (!p)
		return 0;
	Table &t = table();
	std::lock_guard g(t.lock);
	auto it = t.live.find(p);
	if (it == t.live.end())
		return 0;
	size_t size = it->second.size;
	t.live.erase(it);
	return size;
}

void note_realloc(uintptr_t old, const void *p, size_t size, const void *caller)
{
	// The old address is only a map key and is never dereferenced, since realloc may already have
	// freed it.
	note_free(reinterpret_cast<const void *>(old));
	note_alloc(p, size, caller);
}

void report_leaks_at_teardown()
{
	Table &t = table();
	std::vector<std::pair<const void *, Allocation>> left;
	{
		std::lock_guard g(t.lock);
		// The entries are copied out and the table emptied under the lock, so reporting and
		// freeing happen without holding it.
		left.assign(t.live.begin(), t.live.end());
		t.live.clear();
	}
	// Sorting by seq is needed because unordered_map iteration order is arbitrary.
	std::sort(left.begin(), left.end(), [](auto &a, auto &b) { return a.second.seq < b.second.seq; });
	for (const auto &[p, a] : left) {
		if (!a.reported)
			report(describe_object(p, a), a.caller, false);
		// Blocks already named at module unload are freed here without a second report.
		std::free(const_cast<void *>(p));
	}
}

} // namespace vesk::mm

namespace vesk {

void report_leaks_of_module(const ModuleSpan &mod, const std::string &name)
{
	auto segs = mm::segments_of(mod.object);
	auto inside = [&](const void *addr) {
		auto a = reinterpret_cast<uintptr_t>(addr);
		return std::any_of(segs.begin(), segs.end(), [a](auto &s) { return a >= s.first && a < s.second; });
	};
	std::vector<std::pair<const void *, mm::Allocation>> found;
	mm::Table &t = mm::table();
	{
		std::lock_guard g(t.lock);
		for (auto &[p, a] : t.live) {
			// It is the allocating caller, not the block address, that must lie inside the
			// module's segments.
			if (a.reported || !inside(a.caller))
				continue;
			// Left allocated: the kernel may still reach it, so it stays
			// until the machine goes, named once.
			a.reported = true;
			// A copy is kept so the report can be made after the lock is released.
			found.emplace_back(p, a);
		}
	}
	std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.second.seq < b.second.seq; });
	for (auto &[p, a] : found)
		mm::report("module " + name + " exited with " + mm::describe_object(p, a), a.caller);
}

} // namespace vesk
