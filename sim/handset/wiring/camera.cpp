#include "camera.h"

#include "../machine.h"
#include "../model_registry.h"

#include "cmu/cmu_cam.h"
#include "csis/csis.h"
#include "sysreg/sysreg.h"

namespace vesk::handset {

namespace {

const RegisterModel cmu_cam_model("samsung,exynos9820-cmu-cam", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::CmuCam>(node.name, ctx);
});

const RegisterModel csis_common_model("samsung,exynos9820-csis-common",
				      [](const BoardNode &node, hw::ModelContext &ctx) {
					      return std::make_unique<hw::CsisCommon>(node.name, ctx);
				      });

const RegisterModel csis_model("samsung,lenspath", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::Csis>(node.name, ctx, node.u32("samsung,phy-reset-bit"));
});

const BoardReg *reg_named(const BoardNode &n, const char *name)
{
	for (const auto &r : n.regs)
		if (r.name == name)
			return &r;
	return nullptr;
}

const BoardNode *node_by_phandle(Machine &m, uint32_t phandle)
{
	for (const auto &n : m.board())
		if (n.has("phandle") && n.u32("phandle") == phandle)
			return &n;
	return nullptr;
}

} // namespace

void connect_camera(Machine &m)
{
	hw::CsisCommon *common = nullptr;
	const BoardNode *common_node = nullptr;
	for (const auto &n : m.board())
		if (auto *c = dynamic_cast<hw::CsisCommon *>(m.model(n.name))) {
			common = c;
			common_node = &n;
		}
	if (!common)
		return;
	uint64_t phy_base = common_node->regs.size() > 1 ? common_node->regs[1].phys : 0;
	for (const auto &n : m.board()) {
		auto *rx = dynamic_cast<hw::Csis *>(m.model(n.name));
		if (!rx)
			continue;
		// The camera system register is the block at the receiver's "sysreg" window.
		if (const BoardReg *sys = reg_named(n, "sysreg"))
			for (const auto &s : m.board())
				if (auto *model = dynamic_cast<hw::Sysreg *>(m.model(s.name)))
					if (!s.regs.empty() && s.regs[0].phys == sys->phys)
						common->set_sysreg(model);
		const BoardReg *phy = reg_named(n, "phy");
		uint32_t offset = phy && phy->phys >= phy_base ? (uint32_t)(phy->phys - phy_base) : 0;
		// "clocks" holds <phandle index> pairs of the camera clock unit.
		hw::CmuCam *cmu = nullptr;
		std::vector<unsigned> gates;
		auto it = n.properties.find("clocks");
		size_t cells = it == n.properties.end() ? 0 : it->second.size() / 4;
		for (size_t i = 0; i + 1 < cells; i += 2) {
			const BoardNode *provider = node_by_phandle(m, n.u32("clocks", i));
			if (auto *c = provider ? dynamic_cast<hw::CmuCam *>(m.model(provider->name)) : nullptr) {
				cmu = c;
				gates.push_back(n.u32("clocks", i + 1));
			}
		}
		rx->connect(common, offset, cmu, std::move(gates));
	}
}

hw::Csis *csis_receiver(Machine &m, unsigned id)
{
	for (const auto &n : m.board())
		if (auto *rx = dynamic_cast<hw::Csis *>(m.model(n.name)))
			if (n.u32("samsung,csis-id", 0, ~0u) == id)
				return rx;
	return nullptr;
}

} // namespace vesk::handset
