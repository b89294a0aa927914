/*
 * Decodes big-endian 32-bit cells from a board node's raw property bytes.
 */
#include "board_node.h"

namespace vesk::handset {

uint32_t BoardNode::u32(const std::string &prop, size_t index, uint32_t fallback) const
{
	auto it = properties.find(prop);
	// Index 1 needs at least 8 bytes.
	if (it == properties.end() || it->second.size() < (index + 1) * 4)
		return fallback;
	const uint8_t *p = it->second.data() + index * 4;
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

} // namespace vesk::handset
