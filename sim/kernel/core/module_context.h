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
} // namespace vesk
