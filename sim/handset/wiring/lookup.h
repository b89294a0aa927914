// Finding the board's models from the wiring: by type, and the pin
// controller that has a bank.
#pragma once

#include "../machine.h"

#include "pinctrl/samsung_pinctrl.h"

#include <string>

namespace vesk::handset {

// The first model of the board of type T.
template <typename T> T *find(Machine &m)
{
	for (const auto &n : m.board())
		if (auto *p = dynamic_cast<T *>(m.model(n.name)))
			return p;
	return nullptr;
}

inline hw::SamsungPinctrl *pins_with(Machine &m, const std::string &bank)
{
	for (const auto &n : m.board())
		if (auto *p = dynamic_cast<hw::SamsungPinctrl *>(m.model(n.name)))
			if (p->has_bank(bank))
				return p;
	return nullptr;
}

} // namespace vesk::handset
