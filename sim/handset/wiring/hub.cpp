#include "hub.h"

#include "../machine.h"
#include "../model_registry.h"
#include "lookup.h"

#include "bcm4775/bcm4775.h"
#include "pinctrl/samsung_pinctrl.h"
#include "spi/exynos_spi.h"
#include "spi.h"

namespace vesk::handset {

namespace {

// Where the board's pins meet the hub.
constexpr unsigned PWR_EN_PIN = 0;   // gpp1
constexpr unsigned MCU_REQ_PIN = 1;  // gpp1
constexpr unsigned MCU_RESP_PIN = 2; // gpp1
constexpr unsigned AP_SLEEP_PIN = 3; // gpp1
constexpr unsigned VDD_EN_PIN = 4;   // gpp1, the supply's switch
constexpr unsigned HOST_REQ_PIN = 0; // gpa3

// The hub answers to "hub" (--set hub.KNOB=...).
const RegisterModel hub_model("brcm,motionhub", [](const BoardNode &, hw::ModelContext &ctx) {
	return std::make_unique<hw::Bcm4775>("hub", ctx);
});

} // namespace

hw::Bcm4775 *hub_chip(Machine &m)
{
	return dynamic_cast<hw::Bcm4775 *>(m.model("hub"));
}

void connect_hub(Machine &m)
{
	hw::Bcm4775 *hub = hub_chip(m);
	hw::SamsungPinctrl *gpp1 = pins_with(m, "gpp1");
	if (!hub || !gpp1)
		return;
	// The model answers to "hub", not to its node's name.
	for (const auto &n : m.board())
		for (const auto &c : n.compatible)
			if (c == "brcm,motionhub")
				if (hw::ExynosSpi *ctlr = spi_controller_of(m, n))
					ctlr->attach(n.u32("reg"), *hub);
	auto outputs = [hub, gpp1] {
		auto level = [gpp1](unsigned pin) { return gpp1->output_level("gpp1", pin).value_or(false); };
		hub->set_supply(level(VDD_EN_PIN));
		hub->set_pwr_en(level(PWR_EN_PIN));
		hub->set_mcu_req(level(MCU_REQ_PIN));
		// The hub's input is pulled high while nobody drives it.
		hub->set_ap_sleep(gpp1->output_level("gpp1", AP_SLEEP_PIN).value_or(true));
	};
	gpp1->on_outputs_changed(outputs);
	outputs();
	hub->mcu_resp_out = [gpp1](bool level) { gpp1->drive_input("gpp1", MCU_RESP_PIN, level); };
	gpp1->drive_input("gpp1", MCU_RESP_PIN, hub->mcu_resp());
	if (hw::SamsungPinctrl *gpa3 = pins_with(m, "gpa3")) {
		hub->host_req_out = [gpa3](bool level) { gpa3->drive_input("gpa3", HOST_REQ_PIN, level); };
		gpa3->drive_input("gpa3", HOST_REQ_PIN, hub->host_req());
	}
}

} // namespace vesk::handset
