// Fault-injection knobs of one model, named after the hardware condition
// ("te_stops", "aux_nack"). Each knob is bound to a typed variable of the
// model; set() parses text as the handset's --set MODEL.KNOB=VALUE gives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::hw {

class Knobs {
public:
	using Target = std::variant<bool *, int64_t *, uint64_t *, double *, std::string *>;

	// changed runs after every successful set().
	void define(std::string name, Target target, std::string help = {},
		    std::function<void()> changed = {});

	// Empty on success, else why the value was refused.
	std::string set(std::string_view name, std::string_view value);
	// The current value as text; empty for an unknown knob.
	std::string get(std::string_view name) const;
	bool has(std::string_view name) const { return knobs_.find(name) != knobs_.end(); }
	std::vector<std::string> names() const;
	std::string help(std::string_view name) const;

private:
	struct Knob {
		Target target;
		std::string help;
		std::function<void()> changed;
	};
	std::map<std::string, Knob, std::less<>> knobs_;
};

} // namespace vesk::hw
