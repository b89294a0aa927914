// The stand-in's bookkeeping behind a drm_device: managed actions, mode
// objects, open files and the card's nodes.
#pragma once

#include <drm/drm_device.h>
#include <drm/drm_managed.h>

#include <string>
#include <vector>

namespace vesk::drm {

struct ManagedAction {
	drmres_release_t release;
	void *data;
	std::string name;
	bool owns_data; // drmm_kmalloc memory, freed after release
};

struct DeviceState {
	void *container = nullptr; // the driver's record holding the drm_device
	int refcount = 1;
	std::vector<ManagedAction> managed;
};

inline DeviceState &state(const drm_device *dev) { return *dev->vesk; }

// Runs the managed actions in reverse order and frees the record.
void release_device(drm_device *dev);

} // namespace vesk::drm
