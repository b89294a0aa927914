/*
 * Saves what the simulated screens show as PNG files. The built-in panel's image comes from the
 * "decon0" display model, and the DisplayPort monitor's image comes from the sink of the machine's
 * DisplayPort controller. Both return an empty string when nothing is written or the write
 * succeeds, and otherwise an error prefixed with the file's path.
 */
#include "pictures.h"

#include "machine.h"
#include "wiring/display.h"
#include "wiring/displayport.h"

#include "displayport/dp_controller.h"

namespace vesk::handset {

std::string save_pictures(Machine &m, const std::string &dir)
{
	return save_panel_picture(m, dir, "panel.png");
}

std::string save_panel_picture(Machine &m, const std::string &dir, const std::string &name)
{
	// A machine without a "decon0" model, or one whose model is not a DisplayOutput, gives a null
	// pointer. That counts as success with no file written.
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	if (!out)
		return {};
	// An empty directory means the current one, so the path never starts with "/".
	std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
	std::string err = out->panel().save_png(path);
	return err.empty() ? err : path + ": " + err;
}

std::string save_monitor_picture(Machine &m, const std::string &dir, const std::string &name)
{
	hw::DpController *dp = dp_controller(m);
	// A monitor that has received no frame yet has no picture, so no file is written.
	if (!dp || !dp->sink().frames())
		return {};
	std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
	std::string err = hw::write_png(dp->sink().picture(), path);
	return err.empty() ? err : path + ": " + err;
}

} // namespace vesk::handset
