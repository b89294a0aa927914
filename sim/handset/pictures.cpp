#include "pictures.h"

#include "machine.h"
#include "wiring/display.h"

namespace vesk::handset {

std::string save_pictures(Machine &m, const std::string &dir)
{
	return save_panel_picture(m, dir, "panel.png");
}

std::string save_panel_picture(Machine &m, const std::string &dir, const std::string &name)
{
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	if (!out)
		return {};
	std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
	std::string err = out->panel().save_png(path);
	return err.empty() ? err : path + ": " + err;
}

} // namespace vesk::handset
