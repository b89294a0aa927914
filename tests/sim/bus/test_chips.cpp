// The models of the bus board's chips.
#include "bus_board.h"

#include "model_registry.h"

namespace {

using vesk::handset::BoardNode;
using vesk::handset::RegisterModel;

// The ModelContext is ignored. Each node gets a TestChip named after the node.
std::unique_ptr<vesk::hw::Model> make_chip(const BoardNode &node, vesk::hw::ModelContext &)
{
	return std::make_unique<vesk::test::TestChip>(node.name);
}

// Each static RegisterModel binds a compatible string to make_chip while the program initialises,
// so all four compatibles are backed by the same TestChip type.
const RegisterModel sensor("vesk,test-sensor", make_chip);
const RegisterModel lens("vesk,test-lens", make_chip);
const RegisterModel pmic("vesk,s2mpb02", make_chip);
const RegisterModel amp("vesk,test-amp", make_chip);

} // namespace
