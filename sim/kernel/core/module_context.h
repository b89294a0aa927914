// Which module's code is running, so that timers and work left behind at
// module exit can be blamed on their module.
#pragma once

namespace vesk {
const void *current_module_token();
void set_current_module_token(const void *token);

class ModuleContext {
public:
	explicit ModuleContext(const void *token) : saved_(current_module_token())
	{
		set_current_module_token(token);
	}
	~ModuleContext() { set_current_module_token(saved_); }

private:
	const void *saved_;
};

// A module being unloaded: what it ran as (its token) and where its code and
// static data are mapped, so that callbacks it left registered can be found
// whoever registered them.
struct ModuleSpan {
	const void *token = nullptr;
	const void *object = nullptr; // the dynamic loader's record of its object

	// Whether an address lies in the module's object (code or static data).
	bool contains(const void *addr) const;
	// Whether something armed under `owner` and calling `fn`, or living at
	// `obj`, belongs to the module.
	bool owns(const void *owner, const void *fn, const void *obj = nullptr) const
	{
		return (owner && owner == token) || contains(fn) || contains(obj);
	}
};
} // namespace vesk
