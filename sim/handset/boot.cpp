// Boots the board on the kernel side: the live device tree, the board nodes
// the models attach to, the platform devices, the platform's own providers,
// and the modules that the board's compatibles and the by-name list ask for.
#include "boot.h"

#include <linux/ioport.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_platform.h>

#include "acpm/acpm_mif.h"
#include "rtc/rtc.h"
#include "irq/gic.h"
#include "machine.h"
#include "model_registry.h"
#include "module/loader.h"
#include "of/of_tree.h"
#include "platform/acpm_clk.h"
#include "wiring/audio.h"
#include "wiring/camera.h"
#include "wiring/camera_power.h"
#include "wiring/codec.h"
#include "wiring/displayport.h"
#include "wiring/hub.h"
#include "wiring/i2c.h"
#include "wiring/spi.h"
#include "wiring/wifi.h"

#include <set>

namespace vesk::handset {

namespace {

// Walks the tree depth first, parent before children, appending one BoardNode per available node
// that has a compatible; this is the tree order load_board_modules follows. Children are still
// visited under a node that is skipped.
void read_node(device_node *np, std::vector<BoardNode> &out)
{
	if (of_get_property(np, "compatible", nullptr) && of_device_is_available(np)) {
		BoardNode n;
		int count = of_property_count_strings(np, "compatible");
		for (int i = 0; i < count; i++) {
			const char *c = nullptr;
			if (!of_property_read_string_index(np, "compatible", i, &c))
				n.compatible.push_back(c);
		}
		n.name = of_node_full_name(np);
		if (np->parent)
			n.parent = of_node_full_name(np->parent);
		struct resource r;
		// Each reg entry becomes one BoardReg; the resource end is inclusive, so start 0x19050000
		// and end 0x1905ffff give a size of 0x10000.
		for (int i = 0; of_address_to_resource(np, i, &r) == 0; i++) {
			const char *rn = nullptr;
			// A reg entry without a matching reg-names string gets an empty name.
			of_property_read_string_index(np, "reg-names", i, &rn);
			n.regs.push_back({r.start, r.end - r.start + 1, rn ? rn : ""});
		}
		// Interrupt indices are read until the first one that yields no SPI number; later entries
		// are not looked at.
		for (int i = 0;; i++) {
			auto spi = irq::spi_of_node(np, i);
			if (!spi)
				break;
			n.interrupts.push_back(*spi);
		}
		// Every property is copied as its raw bytes, compatible and reg included, for
		// BoardNode::u32 and has to read.
		for (struct property *p = np->properties; p; p = p->next) {
			auto *v = static_cast<const uint8_t *>(p->value);
			n.properties[p->name] = std::vector<uint8_t>(v, v + p->length);
		}
		out.push_back(std::move(n));
	}
	for (device_node *child = np->child; child; child = child->sibling)
		read_node(child, out);
}

// The ACPM firmware model answers for the MIF clock.
struct AcpmModel : hw::Model {
	explicit AcpmModel(const BoardNode &node) : hw::Model(node.name)
	{
		// Each knob's callback applies the value to the MIF model as soon as the knob is set.
		knobs().define("mif_hz", &mif_hz, "MIF rate the bootloader left, in Hz",
			       [this] { mif.set_rate_hz(mif_hz); });
		knobs().define("mif_change_fails", &fail_errno,
			       "rate changes fail with this errno (0: they succeed)",
			       [this] { mif.fail_requests((int)fail_errno); });
	}
	hw::AcpmMif mif;
	uint64_t mif_hz = 0;
	int64_t fail_errno = 0;
};

RegisterModel rtc("samsung,s3c6410-rtc",
		  [](const BoardNode &, hw::ModelContext &ctx) -> std::unique_ptr<hw::Model> {
			  return std::make_unique<hw::Rtc>("rtc", ctx);
		  });

RegisterModel acpm("samsung,exynos9820-acpm-ipc",
		   [](const BoardNode &node, hw::ModelContext &) -> std::unique_ptr<hw::Model> {
			   return std::make_unique<AcpmModel>(node);
		   });

} // namespace

bool read_live_board(std::vector<BoardNode> &nodes, std::string &error)
{
	device_node *root = of::tree().root;
	if (!root) {
		error = "no device tree loaded";
		return false;
	}
	read_node(root, nodes);
	return true;
}

int platform_providers(Machine &m)
{
	// Registers a clock backend for each board node whose model is the ACPM model; the first
	// registration error ends the call before any connect step runs.
	for (const auto &n : m.board()) {
		auto *acpm = dynamic_cast<AcpmModel *>(m.model(n.name));
		if (!acpm)
			continue;
		// The lambdas keep a pointer into the model, which the Machine owns, so the backend relies
		// on the model outliving it.
		hw::AcpmMif *mif = &acpm->mif;
		platform::AcpmMifBackend backend;
		backend.rate = [mif] { return (unsigned long)mif->rate_hz(); };
		backend.round_rate = [mif](unsigned long rate) { return (long)mif->level_for(rate); };
		backend.set_rate = [mif](unsigned long rate) { return mif->request_rate(rate); };
		if (int err = platform::acpm_clk_register(backend))
			return err;
	}
	connect_spi(m);
	connect_hub(m);
	connect_audio(m);
	connect_wifi(m);
	connect_camera(m);
	connect_camera_power(m);
	// The connect steps run in this fixed order; only connect_modem's result is returned.
	return connect_modem(m);
}

void board_wiring(Machine &m)
{
	connect_i2c_controllers(m);
	connect_displayport(m);
	connect_codec(m);
}

hw::AcpmMif *acpm_mif(Machine &m)
{
	// The first ACPM model in board order, or null when the board has none.
	for (const auto &n : m.board())
		if (auto *acpm = dynamic_cast<AcpmModel *>(m.model(n.name)))
			return &acpm->mif;
	return nullptr;
}

const std::vector<std::string> &modules_by_name()
{
	static const std::vector<std::string> names = {"busnap"};
	return names;
}

int load_board_modules(Machine &m)
{
	std::set<std::string> done;
	int first_err = 0;
	auto load = [&](const std::string &name) {
		// A module wanted by several compatibles, or also listed by name, is probed once.
		if (!done.insert(name).second)
			return;
		int err = modprobe(name);
		// A failure is remembered but loading carries on; the first nonzero error is returned.
		if (err && !first_err)
			first_err = err;
	};
	for (const auto &n : m.board())
		for (const auto &c : n.compatible)
			for (const auto &mod : modules_for_compatible(c))
				load(mod);
	for (const auto &name : modules_by_name())
		load(name);
	return first_err;
}

} // namespace vesk::handset
