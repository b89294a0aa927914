/*
 * Registers the codec's clock unit (the camera clock unit type under the name "cmu_mfc") and the
 * codec under two compatibles. connect_codec makes each codec's clock_on ask its clock unit's
 * gate.
 */
#include "codec.h"

#include "../machine.h"
#include "../model_registry.h"
#include "lookup.h"

#include "cmu/cmu_cam.h"
#include "mfc/mfc.h"

namespace vesk::handset {

namespace {

const RegisterModel cmu_mfc_model("samsung,exynos9820-cmu-mfc", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::CmuCam>(node.name, ctx, "cmu_mfc");
});

std::unique_ptr<hw::Model> make_mfc(const BoardNode &node, hw::ModelContext &ctx)
{
	return std::make_unique<hw::Mfc>(node.name, ctx);
}

// The Exynos 9820's codec, and the older one that test boards put in its place.
const RegisterModel mfc_model("samsung,exynos9820-mfc", make_mfc);
const RegisterModel mfc_v12_model("samsung,mfc-v12", make_mfc);

} // namespace

void connect_codec(Machine &m)
{
	for (const auto &n : m.board()) {
		auto *mfc = dynamic_cast<hw::Mfc *>(m.model(n.name));
		if (!mfc || !n.has("clocks"))
			continue;
		for (const auto &p : m.board()) {
			// Only the first "clocks" cell is matched as a phandle and the second is the gate;
			// when several nodes match, the last sets clock_on.
			if (!p.has("phandle") || p.u32("phandle") != n.u32("clocks"))
				continue;
			if (auto *cmu = dynamic_cast<hw::CmuCam *>(m.model(p.name))) {
				unsigned gate = n.u32("clocks", 1);
				mfc->clock_on = [cmu, gate] { return cmu->gate_on(gate); };
			}
		}
	}
}

hw::Mfc *codec_model(Machine &m)
{
	return find<hw::Mfc>(m);
}

} // namespace vesk::handset
