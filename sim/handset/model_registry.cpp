/*
 * Maps compatibles to model factories in a map created on first use, so static RegisterModel
 * objects in other files can register during static initialisation.
 */
#include "model_registry.h"

#include <map>

namespace vesk::handset {

namespace {
std::map<std::string, ModelFactory> &factories()
{
	static std::map<std::string, ModelFactory> map;
	return map;
}
} // namespace

void register_model(std::string compatible, ModelFactory factory)
{
	// Registering a compatible again replaces its factory.
	factories()[std::move(compatible)] = std::move(factory);
}

const ModelFactory *find_model(const BoardNode &node)
{
	for (const auto &c : node.compatible) {
		auto it = factories().find(c);
		if (it != factories().end())
			return &it->second;
	}
	return nullptr;
}

} // namespace vesk::handset
