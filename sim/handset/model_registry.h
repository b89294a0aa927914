// Which model to build for a device-tree compatible. Board wiring files
// register their factories with a static RegisterModel.
#pragma once

#include "board_node.h"

#include "support/model.h"

#include <functional>
#include <memory>
#include <string>

namespace vesk::handset {

using ModelFactory = std::function<std::unique_ptr<hw::Model>(const BoardNode &, hw::ModelContext &)>;

void register_model(std::string compatible, ModelFactory factory);
// The factory for the first of the node's compatibles that has one.
const ModelFactory *find_model(const BoardNode &node);

struct RegisterModel {
	RegisterModel(std::string compatible, ModelFactory factory)
	{
		register_model(std::move(compatible), std::move(factory));
	}
};

} // namespace vesk::handset
