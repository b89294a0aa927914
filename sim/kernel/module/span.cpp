// Whether an address lies in a loaded module's object, by the dynamic
// loader's own map of what each object spans.
#include "core/module_context.h"

#include <dlfcn.h>
#include <link.h>

namespace vesk {

bool ModuleSpan::contains(const void *addr) const
{
	if (!addr || !object)
		return false;
	Dl_info info{};
	struct link_map *map = nullptr;
	return dladdr1(addr, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) && map == object;
}

} // namespace vesk
