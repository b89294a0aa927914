/*
 * Registers the DisplayPort controller, its PHY and the USB-C port controller. connect_displayport
 * then joins whichever exist: controller to PHY, the clock check, PDMA0's audio request both ways,
 * the gpc1 AUX and SBU outputs, DECON2's frames and frame period, and cable events. Each link is
 * made only when both ends exist, and current state is pushed once so the models start in step.
 */
#include "displayport.h"

#include "../machine.h"
#include "../model_registry.h"
#include "lookup.h"
#include "display.h"
#include "pdma.h"

#include "clk/clk_internal.h"
#include "displayport/dp_controller.h"
#include "pinctrl/samsung_pinctrl.h"
#include "pl330/pl330.h"
#include "usbc/max77705.h"

namespace vesk::handset {

namespace {

// gpc1: the AUX path enable and the SBU switch out, the plug orientation in.
constexpr const char *BANK = "gpc1";
constexpr unsigned AUX_EN_PIN = 0, SBU_SEL_PIN = 1, PORT_PIN = 2;
// PDMA0's peripheral request for the audio FIFO.
constexpr unsigned AUDIO_DMA_REQUEST = 0x1c;

const RegisterModel dp_model("samsung,edgelink", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::DpController>(node.name, ctx);
});

const RegisterModel dp_phy_model("samsung,exynos9820-dp-phy", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::DpPhy>(node.name, ctx);
});

const RegisterModel usbc_model("maxim,max77705", [](const BoardNode &node, hw::ModelContext &) {
	return std::make_unique<hw::Max77705>(node.name);
});

} // namespace

void connect_displayport(Machine &m)
{
	hw::DpController *dp = find<hw::DpController>(m);
	hw::DpPhy *phy = find<hw::DpPhy>(m);
	hw::Max77705 *port = find<hw::Max77705>(m);
	hw::SamsungPinctrl *pins = pins_with(m, BANK);
	if (dp && phy)
		dp->connect_phy(*phy);
	// The HSI0 unit's gate of the controller's "gtc" clock; before its driver registers it, nothing can be told.
	if (dp)
		dp->clock_on = [] { return vesk::clk::enabled("gout_hsi0_dp_gtc") != 0; };
	// PDMA0's audio writes go to the controller, and the controller raises or lowers that request
	// in turn; no read path is given.
	if (hw::Pl330 *pdma = pdma0(m); dp && pdma) {
		pdma->connect(AUDIO_DMA_REQUEST,
			      {.write = [dp](uint64_t addr, std::span<const uint8_t> d) { dp->audio_dma_write(addr, d); },
			       .read = {}});
		dp->on_dma_request = [pdma](bool level) { pdma->set_request(AUDIO_DMA_REQUEST, level); };
	}
	if (dp && pins) {
		auto outputs = [dp, pins] {
			dp->set_aux_enable(pins->output_level(BANK, AUX_EN_PIN).value_or(false));
			dp->set_sbu_select(pins->output_level(BANK, SBU_SEL_PIN).value_or(false));
		};
		pins->on_outputs_changed(outputs);
		// Called once now so the controller sees the present levels, not only later changes; an
		// undriven pin counts as low.
		outputs();
	}
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	if (dp && out) {
		hw::Decon2 &decon2 = out->decon2();
		decon2.on_frame = [dp](const hw::Picture &p) { dp->send_frame(p); };
		// DECON2 runs at the rate of the stream's timing
		decon2.frame_ns = [dp] {
			hw::RegisterBlock &r = dp->regs();
			uint64_t total = uint64_t(r.value(hw::DpController::H_TOTAL)) * r.value(hw::DpController::V_TOTAL);
			uint64_t khz = r.value(0x504c);
			// Period is H_TOTAL × V_TOTAL × 1,000,000 over the value at 0x504c, e.g. 2,475,000
			// over 148,500 gives 16,666,666 ns; a zero in either falls back to DEFAULT_FRAME_NS.
			return total && khz ? total * 1'000'000 / khz : hw::Decon2::DEFAULT_FRAME_NS;
		};
	}
	if (port) {
		// dp and pins may be null here, so each event checks them.
		port->on_cable = [dp, pins](bool plugged, bool flipped) {
			if (pins)
				pins->drive_input(BANK, PORT_PIN, flipped);
			if (dp)
				dp->set_cable(plugged, flipped);
		};
		if (pins)
			pins->drive_input(BANK, PORT_PIN, port->flipped());
		if (dp)
			dp->set_cable(port->plugged(), port->flipped());
	}
}

hw::DpController *dp_controller(Machine &m)
{
	return find<hw::DpController>(m);
}

hw::DpPhy *dp_phy(Machine &m)
{
	return find<hw::DpPhy>(m);
}

hw::Max77705 *usbc_port(Machine &m)
{
	return find<hw::Max77705>(m);
}

} // namespace vesk::handset
