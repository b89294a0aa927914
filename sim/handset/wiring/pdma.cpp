/*
 * Registers the factory that builds a PL330 model for "arm,pl330" nodes. connect_pdma adds a pdma0
 * node under soc@0 when the machine has no model of that name, and pdma0 looks that model up by
 * name.
 */
#include "pdma.h"

#include "../machine.h"
#include "../model_registry.h"

#include "pl330/pl330.h"

namespace vesk::handset {

namespace {

constexpr const char *NAME = "pdma0";

const RegisterModel pl330_model("arm,pl330", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::Pl330>(node.name, ctx);
});

} // namespace

void connect_pdma(Machine &m)
{
	// Returning here means a repeated call, or a board that already has a pdma0 model, keeps the
	// existing model and gets no second node.
	if (m.model(NAME))
		return;
	BoardNode node;
	node.compatible = {"arm,pl330", "arm,primecell"};
	node.name = NAME;
	node.regs = {{0x1a2e0000, 0x1000, ""}};
	node.interrupts = {64};
	node.parent = "soc@0";
	std::string error;
	m.attach(node, error);
}

hw::Pl330 *pdma0(Machine &m)
{
	return dynamic_cast<hw::Pl330 *>(m.model(NAME));
}

} // namespace vesk::handset
