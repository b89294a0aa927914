/*
 * Keeps a process-wide table of module images keyed by module name. vesk_modinfo objects fill and
 * empty it. Each constructor files one declaration into its module's image, creating the image on
 * first use, and each destructor erases that module's whole image. find_image and images only read
 * the table, and a pointer from find_image is valid only until that module's image is erased.
 */
#include "images.h"

namespace vesk {
namespace {
std::map<std::string, ModuleImage> &table()
{
	// As a function-local static, the table exists before the first vesk_modinfo constructor uses
	// it during static initialization.
	static std::map<std::string, ModuleImage> t;
	return t;
}
} // namespace

ModuleImage *find_image(const std::string &name)
{
	auto it = table().find(name);
	return it == table().end() ? nullptr : &it->second;
}

const std::map<std::string, ModuleImage> &images()
{
	return table();
}
} // namespace vesk

vesk_modinfo::vesk_modinfo(const char *modname_, enum vesk_modinfo_kind kind_, const void *value_,
			   const char *type_)
	: modname(modname_), kind(kind_), value(value_), type(type_)
{
	// operator[] creates an empty image on the first declaration for a module name.
	vesk::ModuleImage &img = vesk::table()[modname];
	const char *s = static_cast<const char *>(value);
	switch (kind) {
	case VESK_MODINFO_INIT:
		img.init = (initcall_t)value;
		break;
	case VESK_MODINFO_EXIT:
		img.exit = (exitcall_t)value;
		break;
	case VESK_MODINFO_LICENSE:
		img.license = s;
		break;
	case VESK_MODINFO_DESCRIPTION:
		img.description = s;
		break;
	case VESK_MODINFO_AUTHOR:
		img.author = s;
		break;
	case VESK_MODINFO_SOFTDEP:
		img.softdeps.push_back(s);
		break;
	case VESK_MODINFO_ALIAS:
		img.aliases.push_back(s);
		break;
	case VESK_MODINFO_FIRMWARE:
		img.firmware.push_back(s);
		break;
	case VESK_MODINFO_DEVICE_TABLE:
		// The table is kept by pointer, while a null type becomes an empty string.
		img.device_tables.emplace_back(value, type ? type : "");
		break;
	case VESK_MODINFO_PARAM:
		img.params.push_back((vesk_param_decl *)value);
		break;
	case VESK_MODINFO_PARAM_DESC: {
		std::string d = s;
		auto colon = d.find(':');
		// Splits at the first colon, so "speed:Link speed" maps "speed" to "Link speed". With no
		// colon, find gives npos, the key is the whole string, and npos + 1 wraps to 0, so the
		// text is the whole string too.
		img.param_desc[d.substr(0, colon)] = d.substr(colon + 1);
		break;
	}
	}
}

// The whole image is removed by name, not just the declaration this object filed.
vesk_modinfo::~vesk_modinfo()
{
	// The object is being closed: its image goes with it.
	vesk::table().erase(modname);
}
