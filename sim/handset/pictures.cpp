#include "pictures.h"

#include "machine.h"
#include "wiring/display.h"

namespace vesk::handset {

std::string save_pictures(Machine &m, const std::string &dir)
{
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	if (!out)
		return {};
	std::string path = (dir.empty() ? std::string(".") : dir) + "/panel.png";
	std::string err = out->panel().save_png(path);
	return err.empty() ? err : path + ": " + err;
}

} // namespace vesk::handset
