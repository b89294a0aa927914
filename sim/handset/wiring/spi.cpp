/*
 * Builds an ExynosSpi model for each Exynos9820 SPI node, and names the sensor hub's controller
 * "spi" instead of its node name. connect_spi puts each SPI peer model on its parent node's
 * controller at the peer's "reg" value. It then keeps every controller model in a kernel area,
 * together with the PM notifier block that points at that list, so both live beyond the call. On
 * PM_SUSPEND_PREPARE the notifier tells each controller that the SoC slept.
 */
#include "spi.h"

#include <linux/kernel.h>
#include <linux/notifier.h>
#include <linux/suspend.h>

#include "../machine.h"
#include "../model_registry.h"

#include "spi/exynos_spi.h"

#include <vector>

namespace vesk::handset {

namespace {

// The controller the sensor hub sits on answers to "spi" (--set spi.KNOB=...).
constexpr const char *HUB_BUS_NODE = "spi@10940000";

std::string model_name(const std::string &node)
{
	return node == HUB_BUS_NODE ? "spi" : node;
}

const RegisterModel spi_model("samsung,exynos9820-spi", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::ExynosSpi>(model_name(node.name), ctx);
});

// The peripheral domain goes down with the SoC in a system sleep.
struct TapBlock {
	struct notifier_block nb;
	std::vector<hw::ExynosSpi *> *controllers;
};

struct SleepTap : Area {
	TapBlock block = {};
	std::vector<hw::ExynosSpi *> controllers;
};

int on_pm_event(struct notifier_block *nb, unsigned long event, void *)
{
	// container_of recovers the TapBlock from its embedded notifier_block. The block's controllers
	// pointer leads to the list held in the same SleepTap.
	auto *block = container_of(nb, TapBlock, nb);
	if (event == PM_SUSPEND_PREPARE)
		for (auto *c : *block->controllers)
			c->soc_slept();
	return NOTIFY_DONE;
}

} // namespace

hw::ExynosSpi *spi_controller_of(Machine &m, const BoardNode &child)
{
	// The parent name goes through model_name, so a child of the hub bus finds the model
	// registered as "spi".
	return dynamic_cast<hw::ExynosSpi *>(m.model(model_name(child.parent)));
}

void connect_spi(Machine &m)
{
	std::vector<hw::ExynosSpi *> controllers;
	for (const auto &n : m.board()) {
		auto *peer = dynamic_cast<hw::SpiPeer *>(m.model(n.name));
		if (!peer)
			continue;
		if (auto *ctlr = spi_controller_of(m, n))
			ctlr->attach(n.u32("reg"), *peer);
	}
	for (const auto &n : m.board())
		if (auto *c = dynamic_cast<hw::ExynosSpi *>(m.model(model_name(n.name))))
			controllers.push_back(c);
	if (controllers.empty())
		return;
	// When no controller model exists, no area is taken and no notifier is registered.
	SleepTap &tap = m.kernel().area<SleepTap>();
	tap.controllers = std::move(controllers);
	tap.block.controllers = &tap.controllers;
	tap.block.nb.notifier_call = on_pm_event;
	register_pm_notifier(&tap.block.nb);
}

} // namespace vesk::handset
