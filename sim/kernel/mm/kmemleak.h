// Leak tracking, as the kernel's kmemleak: every kernel allocation is noted
// with the code that asked for it (a raw return address, named only when a
// leak is reported), so that what a module leaves allocated at unload and
// what is left when the machine goes can be reported with its call site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::mm {

void note_alloc(const void *p, size_t size, const void *caller);
// Forgets a block; its size, 0 when it was not noted.
size_t note_free(const void *p);
// A block moved by realloc (the old address only as a number: it is freed).
void note_realloc(uintptr_t old, const void *p, size_t size, const void *caller);
// The caller a nested allocation is blamed on: the outermost public entry
// point (kstrdup, kasprintf ...) names its own caller once for all inner ones.
class AllocCaller {
public:
	explicit AllocCaller(const void *caller);
	~AllocCaller();
	AllocCaller(const AllocCaller &) = delete;
	AllocCaller &operator=(const AllocCaller &) = delete;

private:
	bool outer_;
};
// The caller to note: the outermost entry point's, else `own`.
const void *alloc_caller(const void *own);
// Reports everything still allocated and frees it, at the machine's end.
void report_leaks_at_teardown();

} // namespace vesk::mm

#define VESK_ALLOC_CALLER() vesk::mm::AllocCaller vesk_alloc_caller_(__builtin_return_address(0))
