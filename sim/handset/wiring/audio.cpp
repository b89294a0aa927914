/*
 * Registers the audio block, codec and amplifier models by compatible string, then connect_audio
 * joins them once the machine has built them. The PMU's pad-release state and power go to the
 * audio block, the codec goes on port 0 and every amplifier on port 1.
 */
#include "audio.h"

#include "../machine.h"
#include "../model_registry.h"

#include "abox/abox.h"
#include "cirrus/cs35l41.h"
#include "cirrus/cs47l93.h"
#include "pmu/pmu.h"

namespace vesk::handset {

namespace {

const RegisterModel abox_model("samsung,exynos9820-abox", [](const BoardNode &, hw::ModelContext &ctx) {
	return std::make_unique<hw::Abox>(ctx);
});

const RegisterModel codec_model("cirrus,cs47l93", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::Cs47l93>(node.name, ctx);
});

const RegisterModel amp_model("cirrus,cs35l41", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::Cs35l41>(node.name, ctx);
});

} // namespace

void connect_audio(Machine &m)
{
	auto *abox = dynamic_cast<hw::Abox *>(m.model("abox"));
	hw::Pmu *pmu = nullptr;
	// When several PMU models exist, the last one in board order is used.
	for (const auto &n : m.board())
		if (auto *p = dynamic_cast<hw::Pmu *>(m.model(n.name)))
			pmu = p;
	if (!abox)
		return;
	if (pmu) {
		abox->pads_released = [pmu] { return pmu->audio_pads_released(); };
		abox->connect_pmu(*pmu);
	}
	for (const auto &n : m.board()) {
		hw::Model *model = m.model(n.name);
		if (auto *codec = dynamic_cast<hw::Cs47l93 *>(model))
			abox->connect_port(0, *codec);
		if (auto *amp = dynamic_cast<hw::Cs35l41 *>(model))
			abox->connect_port(1, *amp);
	}
}

} // namespace vesk::handset
