// Resources a driver takes from a framework and has to give back (clock
// handles, firmware, IOMMU domains, their mappings and attachments). Each
// is noted with the device it serves and the code that took it: what is
// still held once the device's driver has let go of it, or when the module
// whose code took it goes, is reported as a leak naming that code.
#pragma once

#include <functional>
#include <string>

struct device;

namespace vesk {
struct ModuleSpan;
}

namespace vesk::held {

// `dev` null: the device whose driver probes or is removed on this task,
// if any. `what` names the resource in a report ("clock aclk_decon");
// `release`, if any, gives it back once it is reported, as nobody else will.
void take(const void *key, struct device *dev, std::function<std::string()> what,
	  std::function<void()> release = {});
void give(const void *key);
// The device a resource serves, when the taker names it only afterwards.
void serve(const void *key, struct device *dev);
// A resource split off `key` (part of a mapping): same device and taker.
void split(const void *key, const void *part, std::function<std::string()> what);

// The device whose driver's probe or remove runs on this task.
class Binding {
public:
	explicit Binding(struct device *dev);
	~Binding();
	Binding(const Binding &) = delete;
	Binding &operator=(const Binding &) = delete;

private:
	struct device *saved_;
};

// What `dev` still holds after its driver let go of it ("unbind", "a
// failed probe"): reported and given back. `who` is "driver device".
void report_left(struct device *dev, const std::string &who, const char *after);
// What the module's code took for no device and still holds as it goes:
// reported and given back.
void report_left_by_module(const ModuleSpan &mod, const std::string &name);

} // namespace vesk::held
